/*
 * Checks parse_accelerator on the shortcut texts of the settings page. Accepted texts yield a
 * modifier mask, an X keysym and a canonical text, and refused ones yield a non-empty error. Every
 * key that the frontend's capture list names must map to the keysym the list gives for it, alone
 * or with modifiers.
 */
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "shell/hotkey.hpp"
#include "support/json.hpp"

// Last: its macros (None, Bool, ...) clash with names in the headers above.
#include <X11/Xlib.h>

using namespace murrelix::shell;

TEST(Accelerator, ParsesTheTextsOfTheSettingsPage) {
  struct Case {
    const char* text;
    std::uint32_t modifiers;
    std::uint32_t keysym;
    const char* canonical;
  };
  // Canonical text is lower case without spaces and puts ctrl before alt and super before shift.
  // Web key codes such as KeyZ, Digit0 and ArrowDown become plain key names.
  const Case cases[] = {
      {"ctrl+space", modifier::ctrl, XK_space, "ctrl+space"},
      {"ctrl+alt+r", modifier::ctrl | modifier::alt, XK_r, "ctrl+alt+r"},
      {"Shift+Super+F12", modifier::shift | modifier::super, XK_F12, "super+shift+f12"},
      {" alt + 7 ", modifier::alt, XK_7, "alt+7"},
      {"f1", 0, XK_F1, "f1"},
      {"ctrl+pause", modifier::ctrl, XK_Pause, "ctrl+pause"},
      {"ctrl+scrolllock", modifier::ctrl, XK_Scroll_Lock, "ctrl+scrolllock"},
      {"alt+insert", modifier::alt, XK_Insert, "alt+insert"},
      {"alt+delete", modifier::alt, XK_Delete, "alt+delete"},
      {"ctrl+home", modifier::ctrl, XK_Home, "ctrl+home"},
      {"ctrl+end", modifier::ctrl, XK_End, "ctrl+end"},
      {"ctrl+pageup", modifier::ctrl, XK_Page_Up, "ctrl+pageup"},
      {"ctrl+pagedown", modifier::ctrl, XK_Page_Down, "ctrl+pagedown"},
      {"super+up", modifier::super, XK_Up, "super+up"},
      {"super+ArrowDown", modifier::super, XK_Down, "super+down"},
      {"ctrl+left", modifier::ctrl, XK_Left, "ctrl+left"},
      {"ctrl+right", modifier::ctrl, XK_Right, "ctrl+right"},
      {"Control+KeyZ", modifier::ctrl, XK_z, "ctrl+z"},
      {"ctrl+Digit0", modifier::ctrl, XK_0, "ctrl+0"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_accelerator(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    EXPECT_EQ(parsed->modifiers, c.modifiers) << c.text;
    EXPECT_EQ(parsed->keysym, c.keysym) << c.text;
    EXPECT_EQ(parsed->text(), c.canonical) << c.text;
  }
}

TEST(Accelerator, RefusesWhatItDoesNotUnderstand) {
  // Refused inputs include no key, a modifier after the key, two keys, an empty part and an
  // unknown modifier. Also refused are f0, f25 and f01, multi-letter keys, dead and unidentified
  // keys, and a byte outside ASCII.
  for (const char* text : {"", "   ", "ctrl+", "ctrl", "ctrl+alt", "ctrl+a+b", "ctrl++r", "hyper+r", "ctrl+f25",
                           "ctrl+f0", "ctrl+f01", "r+ctrl", "ctrl+ab", "ctrl+dead", "ctrl+unidentified", "ctrl+\xff"}) {
    auto parsed = parse_accelerator(text);
    EXPECT_FALSE(parsed) << '"' << text << "\" parsed as " << (parsed ? parsed->text() : "");
    if (!parsed) {
      EXPECT_FALSE(parsed.error().empty());
    }
  }
}

// Every key value the settings page's capture field turns into a shortcut (the list beside the
// capture code) must parse to the keysym the list names, with or without modifiers.
TEST(Accelerator, ParsesEveryKeyTheCaptureFieldWrites) {
  // Reads the list from the source tree at MURRELIX_SOURCE_DIR, so the test follows any change to
  // the frontend's file.
  std::ifstream in(MURRELIX_SOURCE_DIR "/frontend/src/components/settings/hotkeyKeys.json");
  ASSERT_TRUE(in);
  std::stringstream text;
  text << in.rdbuf();
  auto keys = murrelix::support::parse_strict(text.str());
  ASSERT_TRUE(keys) << keys.error();
  std::size_t rows = 0;
  for (const char* group : {"named", "characters"}) {
    for (const auto& row : (*keys)[group]) {
      // Each row holds the key text at index 1 and the X keysym name at index 2; XStringToKeysym
      // turns that name into the expected value.
      const auto key = row[1].get<std::string>();
      const auto keysym_name = row[2].get<std::string>();
      const KeySym expected = XStringToKeysym(keysym_name.c_str());
      ASSERT_NE(expected, static_cast<KeySym>(NoSymbol)) << keysym_name;
      for (const char* mods : {"", "ctrl+", "super+shift+"}) {
        auto parsed = parse_accelerator(mods + key);
        ASSERT_TRUE(parsed) << mods + key << ": " << parsed.error();
        EXPECT_EQ(parsed->keysym, expected) << mods + key;
        // The canonical text must equal the input, so every key in the list must already be in
        // canonical form.
        EXPECT_EQ(parsed->text(), mods + key);
      }
      ++rows;
    }
  }
  // Keeps an empty or shortened list from letting the loop pass with nothing checked.
  EXPECT_GT(rows, 40u);
}
