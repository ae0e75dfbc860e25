// Measurement: a model's cost in millions of FLOPs (fvcore), or its latency
// through the toolkit's estimator on the CUDA device.
#include "units.hpp"

namespace vorn::measurement {
namespace {

ptr test_model_fvcore_body(call_frame& f) {
    PyObject *model = f[0], *size = f[1], *bs = f[2];
    ptr analysis = f.global("FlopCountAnalysis"_py);
    ptr evaluated = call(attr(model, "eval"_py));
    ptr zeros = attr(f.global("torch"_py), "zeros"_py);
    ptr inputs = call(zeros, bs, 3, size, size);
    ptr fca = call(analysis, "model"_py = evaluated, "inputs"_py = inputs);
    call(attr(fca, "unsupported_ops_warnings"_py), false);
    call(attr(fca, "uncalled_modules_warnings"_py), false);
    ptr total = call(attr(fca, "total"_py));
    return truediv(total, to_object(1000000.0));
}

// `with torch.no_grad(): body()`
template <class Body>
void without_grad(call_frame& f, Body&& body, where at = where::current()) {
    ptr no_grad = attr(f.global("torch"_py, at), "no_grad"_py, at);
    with_block(call(callee(no_grad, at)), [&](const ptr&) { body(); }, at);
}

// for handle in estimator._registered_hooks: handle.remove()
void detach(PyObject* estimator, where at = where::current()) {
    for (ptr handle : iterate(attr(estimator, "_registered_hooks"_py, at), at)) call(callee(attr(handle, "remove"_py, at), at));
}

ptr test_model_latency_estimator_body(call_frame& f) {
    PyObject *model = f[0], *bs = f[1], *size = f[2], *runs_num = f[3], *latency_type = f[4];
    ptr ones = attr(f.global("torch"_py), "ones"_py);
    ptr inputs = call(attr(call(ones, bs, 3, size, size), "cuda"_py));
    call(attr(model, "eval"_py));

    for (ptr warm_up : iterate(py_range(f, to_object(10)))) without_grad(f, [&] { call(model, inputs); });

    ptr estimator = call(f.global("PytorchLatencyEstimator"_py), model, "latency_type"_py = latency_type);
    // Once the estimator has hooked the model, the hooks come off on every
    // way out: left behind after an error they would time (and slow) every
    // later forward pass of the caller's model.
    ptr estimator_lat;
    finally(
        [&] {
            for (ptr i : iterate(py_range(f, runs_num))) {
                without_grad(f, [&] {
                    call(attr(estimator, "record_item"_py), bs);
                    call(model, inputs);
                });
            }
            estimator_lat = unpack_pair(call(attr(estimator, "get_latencies"_py))).first;
        },
        [&] { detach(estimator.get()); });
    return estimator_lat;
}

ptr test_model_latency_estimator_defaults() { return tuple_of({to_object(10), to_object("cuda")}); }
ptr test_model_fvcore_defaults() { return tuple_of({to_object(640), to_object(1)}); }

}  // namespace

const function_def test_model_latency_estimator{
    .name = "test_model_latency_estimator",
    .parameters = {"model", "bs", "size", "runs_num", "latency_type"},
    .body = test_model_latency_estimator_body,
    .defaults = test_model_latency_estimator_defaults,
};

const function_def test_model_fvcore{
    .name = "test_model_fvcore",
    .parameters = {"model", "size", "bs"},
    .body = test_model_fvcore_body,
    .defaults = test_model_fvcore_defaults,
};

}  // namespace vorn::measurement
