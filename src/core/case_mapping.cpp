#include "core/case_mapping.h"

namespace zeq {

uint32_t upper_case_search(uint32_t cp) { return case_range_map(upper_case_ranges, cp); }
uint32_t lower_case_search(uint32_t cp) { return case_range_map(lower_case_ranges, cp); }

}  // namespace zeq
