// Regular expressions of the expression language and of the query
// processor's LIKE: a compile step that writes byte code into a caller's
// area and a matcher with backtracking.
#pragma once
