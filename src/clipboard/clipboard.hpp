#pragma once
// Hands the final text of a dictation to the desktop: the CLIPBOARD selection, then a simulated
// Ctrl+V into whatever application has the focus.
#include <expected>
#include <string>
#include <string_view>

namespace murrelix::clipboard {

// Blocking; call from a worker thread while the GTK main loop runs (the clipboard is set there).
// With `simulate_paste` false the text only goes to the clipboard. True when a paste tool sent
// the chord; a failed paste is no error, the text is on the clipboard then.
std::expected<bool, std::string> paste_text(std::string_view text, bool simulate_paste = true);

// Bytes as "[104, 105]", the way tool failures are logged.
std::string byte_list(std::string_view bytes);

}  // namespace murrelix::clipboard
