// The module functions, one definition per unit, and what the units share.
#pragma once

#include "function.hpp"

namespace vorn {

namespace measurement {
extern const function_def test_model_latency_estimator;
extern const function_def test_model_fvcore;
}  // namespace measurement

namespace fitness {
extern const function_def eval_max_gates;
extern const function_def prune_network_and_measure_speed;
extern const function_def select_most_useless;
extern const function_def eval_max_gates_with_performance_penalty;

// The labels select_most_useless picks for every gate, in gate order:
//     labels = []
//     for prune_channels_num, cl in zip(configuration, criteria_label.values()):
//         labels += select_most_useless(cl["criteria"], cl["label"], prune_channels_num)
// An error in any step is reported at the caller's line.
ptr least_useful_labels(const scope& s, handle configuration, handle criteria_label, where at = where::current());
}  // namespace fitness

namespace configurations {
extern const function_def cxTwoPointCopy;
extern const function_def initialize_pruning_configuration;
extern const function_def mutate_individual;
extern const function_def each_layer_same_pruning_rate_individual;
}  // namespace configurations

namespace search_driver {
extern const function_def genetic_selection;
}  // namespace search_driver

}  // namespace vorn
