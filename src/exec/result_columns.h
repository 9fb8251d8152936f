// The result columns of a resolved pipeline live with the query engine, whose
// diff stage describes the columns of its sides; the statement layer reads
// them through this header.
#pragma once

#include "query/result_columns.h"
