// Reading the other rows of a window: making an EvalRow of the row at a
// window index (a stored row through the frame's page buffer, a joined row
// through the frame's copy of the attach's rows, or a group of the group
// block), evaluating an expression there, building a row's group key; the
// neighbour walk of prev and next (eval_neighbour, eval.h) is made of these.
//
// Everything works on the frame the row context's sort block points at and
// puts the frame's position, scratch position and the context's current
// group back before it returns. One run, one thread.
#pragma once

#include <cstdint>

#include "core/expr_node.h"
#include "eval/eval_records.h"
#include "eval/window_frame.h"

namespace zeq {

inline constexpr const char* kWindowGroupKeyMessage =
    "a window's group key is a column of text, number, date, time or bool - a link is grouped by a column of the "
    "linked row";

// The frame of the row's context, or null (with 90001 and its message in the
// thread) when there is none or it has no ids.
WindowFrame* window_frame_of(const EvalRow* row, const char* what);

// Evaluates the expression at the window row. False only on an evaluation
// error (*error, with its message written); true with *has_value false when
// the row cannot be read. `outer` becomes the row's outer row (prev/next).
bool eval_at_window_row(const ExprNode* expr, const EvalRow* current, WindowFrame& frame, uint32_t index,
                        const EvalRow* outer, Value* out, bool* has_value, ErrorCode* error);

// The group key of the call's group block (its args) at the window row, or,
// with index kNoWindowPosition, on the current row. *complete false when a
// key's row cannot be read. False on an evaluation error or a key that
// cannot be encoded (10001 with the group-key message).
bool window_row_group_key(const ExprNode* call, const EvalRow* current, WindowFrame& frame, uint32_t index,
                          uint8_t* key, uint32_t* length, bool* complete, ErrorCode* error);

}  // namespace zeq
