/*
 * ShowMessageBox returns the installed answerer's answer when one is set, and otherwise shows a
 * real wxMessageBox.
 */
#include "app/message_box.h"

#include <utility>

namespace {

// The answerer is a function-local static, so it is built on first use, whatever the order in
// which static objects are initialised.
MessageBoxAnswerer& installedAnswerer() {
    static MessageBoxAnswerer answerer;
    return answerer;
}

}  // namespace

int ShowMessageBox(const wxString& message, const wxString& caption, long style, wxWindow* parent) {
    const MessageBoxAnswerer& answerer = installedAnswerer();
    if (answerer) return answerer(MessageBoxRequest{message, caption, style, parent});
    return wxMessageBox(message, caption, style, parent);
}

void SetMessageBoxAnswerer(MessageBoxAnswerer answerer) {
    installedAnswerer() = std::move(answerer);
}
