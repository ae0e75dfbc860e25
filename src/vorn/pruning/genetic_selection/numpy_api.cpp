// Loads NumPy's C API: this unit holds the API table the others use.
#define VORN_IMPORT_NUMPY_API
#include "numpy_api.hpp"

namespace vorn::numpy_api {

void load(where at) {
    if (_import_array() < 0) fail(at);
}

}  // namespace vorn::numpy_api
