/*
 * Pins how shortcut text is parsed into an accelerator, which yields both a canonical text and a
 * desktop binding, and which error each malformed text gives. Both tests run a table through
 * parse_accelerator and stop at the first row whose outcome is of the wrong kind, before reading
 * the result.
 */
#include <gtest/gtest.h>

#include "yelto-app/src/main/platform/hotkey.h"

namespace yelto::platform {
namespace {

TEST(Accelerator, ParsesModifiersAndKeys) {
  struct Case {
    const char* text;
    const char* canonical;
    const char* binding;
  };
  // Case and surrounding blanks don't matter, aliases fold into one name, a repeated modifier
  // counts once, and modifiers come out in a fixed order: "Super+Alt+Enter" gives
  // "Alt+Super+Enter". In "Ctrl++" the second plus is the key itself.
  const Case cases[] = {
      {"Alt+Space", "Alt+Space", "<Alt>space"},
      {"alt+space", "Alt+Space", "<Alt>space"},
      {" Ctrl + Shift + k ", "Ctrl+Shift+K", "<Control><Shift>k"},
      {"CmdOrCtrl+F5", "Ctrl+F5", "<Control>F5"},
      {"Super+Alt+Enter", "Alt+Super+Enter", "<Alt><Super>Return"},
      {"Control+Option+PageDown", "Ctrl+Alt+PageDown", "<Control><Alt>Page_Down"},
      {"Meta+ArrowUp", "Super+Up", "<Super>Up"},
      {"F12", "F12", "F12"},
      {"Ctrl+,", "Ctrl+Comma", "<Control>comma"},
      {"Ctrl++", "Ctrl+Plus", "<Control>plus"},
      {"Shift+Num7", "Shift+Num7", "<Shift>KP_7"},
      {"Alt+Alt+x", "Alt+X", "<Alt>x"},
  };
  for (const Case& c : cases) {
    auto a = parse_accelerator(c.text);
    ASSERT_TRUE(a.ok()) << c.text << ": " << a.error();
    EXPECT_EQ(a->text(), c.canonical) << c.text;
    EXPECT_EQ(a->binding(), c.binding) << c.text;
  }
}

TEST(Accelerator, RefusesWhatIsNoShortcut) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Messages quote the offending part as typed, then the whole text. Function keys need an exact
  // number within range, so "F05" is refused rather than read as F5.
  const Case cases[] = {
      {"Alt+Spacebar", "unknown key \"Spacebar\" in shortcut \"Alt+Spacebar\""},
      {"Hyper+K", "unknown modifier \"Hyper\" in shortcut \"Hyper+K\""},
      {"Alt+", "no key in shortcut \"Alt+\""},
      {"+K", "empty modifier in shortcut \"+K\""},
      {"F0", "unknown key \"F0\" in shortcut \"F0\""},
      {"F25", "unknown key \"F25\" in shortcut \"F25\""},
      {"F05", "unknown key \"F05\" in shortcut \"F05\""},
      {"Alt+ñ", "unknown key \"ñ\" in shortcut \"Alt+ñ\""},
  };
  for (const Case& c : cases) {
    auto a = parse_accelerator(c.text);
    ASSERT_FALSE(a.ok()) << c.text;
    EXPECT_EQ(a.error(), c.message);
  }
}

}  // namespace
}  // namespace yelto::platform
