# Type stub of the compiled module.
import numpy as np
import numpy.typing as npt

_Indices = npt.NDArray[np.uint32]
_Values = npt.NDArray[np.float32]

__all__: list[str]

def py_random_walk_cpu_csr(rows: _Indices, cols: _Indices, vals: _Values, n: int,
                           rp: float = 0.5, tol: float = 0.01,
                           n_iter: int = 30) -> tuple[_Indices, _Indices, _Values]: ...
def py_impute_chromosome_inner(rows: _Indices, cols: _Indices, vals: _Values, n: int,
                               pad: int = 1, std: float = 1.0, rp: float = 0.5,
                               tol: float = 0.01, output_dist_bins: int = ...,
                               band_factor: int = 0) -> tuple[_Indices, _Indices, _Values]: ...
def set_num_threads(n: int) -> bool: ...
