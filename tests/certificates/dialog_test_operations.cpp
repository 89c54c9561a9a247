// The shell's test helpers clear the record that its recording double of the
// connection operations keeps. The dialogs' tests run the main window with
// the program's stand-in operations instead, which record nothing.
#include "recorded_operations.h"

std::vector<std::string>& RecordedOperations() {
    static std::vector<std::string> nothing;
    return nothing;
}
