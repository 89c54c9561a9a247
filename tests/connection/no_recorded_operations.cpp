// The shell's test support clears the record of its recording double; these
// tests run the real connection operations, which record nothing.
#include "recorded_operations.h"

std::vector<std::string>& RecordedOperations() {
    static std::vector<std::string> operations;
    return operations;
}
