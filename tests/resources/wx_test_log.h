// Shared by the tests of this program that run inside wxWidgets.
#pragma once

#include <string>
#include <vector>

namespace tavrel::testing {

// Messages of warning level or worse that wx logged since the last call.
std::vector<std::string> TakeWxProblems();

}  // namespace tavrel::testing
