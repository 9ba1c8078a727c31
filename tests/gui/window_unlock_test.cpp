// The first-run and unlock screen in headless frames, driven through the application object:
// what the form shows, what submits it, the name limit, and that no password bytes are left in
// the toolkit's shared edit state or in the form after either outcome.
#include <cstring>

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include "gui/gui_app.hpp"
#include "gui/screens/unlock.hpp"
#include "gui/screens/window_screens.hpp"
#include "gui/stand_in_shell.hpp"
#include "window_harness.hpp"

namespace vovere::gui {
namespace {

using testing::WindowHarness;

// Whether `needle` is anywhere in the toolkit's text-edit state, as UTF-8 or as 16-bit text.
bool toolkit_holds(std::string_view needle) {
  const ImGuiContext& g = *GImGui;
  const ImGuiInputTextState& s = g.InputTextState;
  auto in_bytes = [&](const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    return std::string_view(bytes, size).find(needle) != std::string_view::npos;
  };
  std::u16string wide;
  for (char c : needle) wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
  auto in_wide = [&](const ImWchar* data, std::size_t count) {
    return std::u16string_view(reinterpret_cast<const char16_t*>(data), count).find(wide) !=
           std::u16string_view::npos;
  };
  return in_bytes(s.TextA.Data, static_cast<std::size_t>(s.TextA.Capacity)) ||
         in_bytes(s.InitialTextA.Data, static_cast<std::size_t>(s.InitialTextA.Capacity)) ||
         in_wide(s.TextW.Data, static_cast<std::size_t>(s.TextW.Capacity)) ||
         in_wide(s.Stb.undostate.undo_char, STB_TEXTEDIT_UNDOCHARCOUNT) ||
         in_wide(g.IO.InputQueueCharacters.Data,
                 static_cast<std::size_t>(g.IO.InputQueueCharacters.Capacity)) ||
         in_bytes(g.TempBuffer, sizeof g.TempBuffer);
}

struct LaunchRecord {
  int calls = 0;
  std::string password;
  std::optional<std::string> display_name;
};

// A locked application object whose launch fails with `error` (a wrong password by default).
struct UnlockFixture {
  WindowHarness harness;
  std::unique_ptr<Screens> screens = screens::make_window_screens();
  StandInHost host;
  LaunchRecord record;
  std::unique_ptr<GuiApp> app;

  explicit UnlockFixture(
      bool identity_exists,
      std::string error = "failed to decrypt identity with configured password") {
    startup::AppObject object;
    startup::UnlockForm form;
    form.unlock_mode = identity_exists;
    object.phase = std::move(form);
    GuiAppOptions options;
    options.launch = [this, error](const startup::UnlockForm&, startup::IdentitySettings settings)
        -> std::expected<startup::LaunchResult, startup::ErrorChain> {
      ++record.calls;
      record.password = std::string(settings.password.view());
      return std::unexpected(startup::ErrorChain("launch failed", error));
    };
    app = GuiApp::create(std::move(object), std::move(options));
    harness.set_draw([this] { app->update(host, *screens); });
    harness.frame();
  }
  startup::UnlockForm& form() { return *app->form(); }
};

TEST(UnlockScreen, FirstRunAndUnlockShowTheirOwnRows) {
  struct Case {
    bool identity_exists;
    std::vector<std::string> shown;
    std::vector<std::string> absent;
  } cases[] = {
      {false,
       {"Create your identity", "Your name", "display_name", "Password", "password_again",
        "Restore an identity", "Create identity"},
       {"Unlock VOVERE", "recovery_name"}},
      {true,
       {"Unlock VOVERE", "Password", "Unlock"},
       {"Your name", "password_again", "Restore an identity"}},
  };
  for (const auto& c : cases) {
    UnlockFixture f(c.identity_exists);
    const auto& frame = f.harness.frame();
    for (const auto& text : c.shown) EXPECT_NE(frame.find(text), nullptr) << text;
    for (const auto& text : c.absent) EXPECT_EQ(frame.find(text), nullptr) << text;
    EXPECT_EQ(frame.delay_ms, 0u);  // the shells report the delay; the harness has none
  }
  // The recovery fields open under their section.
  UnlockFixture f(false);
  ASSERT_TRUE(f.harness.click("Restore an identity"));
  EXPECT_NE(f.harness.frame().find_id("recovery_name"), nullptr);
  EXPECT_NE(f.harness.last().find_id("recovery_password"), nullptr);
}

TEST(UnlockScreen, EnterSubmitsFromAnywhereAndFromTheNameField) {
  {
    UnlockFixture f(true);
    f.form().password.assign("pw");
    f.harness.frame();
    f.harness.press(ImGuiKey_Enter);  // no field has the focus
    EXPECT_EQ(f.record.calls, 1);
  }
  {
    UnlockFixture f(false);
    f.form().password.assign("pw");
    f.form().password_again.assign("pw");
    ASSERT_TRUE(f.harness.click("display_name", "field"));
    f.harness.type("Ann");
    f.harness.press(ImGuiKey_Enter);
    EXPECT_EQ(f.record.calls, 1);
    EXPECT_EQ(f.record.password, "pw");
  }
  {
    // The keypad's Enter too; a held key does not repeat the submission.
    UnlockFixture f(true);
    f.form().password.assign("pw");
    ImGuiIO& io = ImGui::GetIO();
    io.KeysDown[io.KeyMap[ImGuiKey_KeyPadEnter]] = true;
    f.harness.frames(5);
    io.KeysDown[io.KeyMap[ImGuiKey_KeyPadEnter]] = false;
    f.harness.frame();
    EXPECT_EQ(f.record.calls, 1);
  }
}

// Typing goes into the form's first field from the start: the name on first run, the password
// on unlock.
TEST(UnlockScreen, TheFirstKeysGoIntoTheFirstField) {
  {
    UnlockFixture f(false);
    f.harness.frames(2);  // the keyboard moves there within the first frames
    f.harness.type("Ann");
    f.harness.frames(2);
    EXPECT_EQ(f.form().display_name, "Ann");
  }
  {
    UnlockFixture f(true);
    f.harness.frames(2);
    f.harness.type("pw");
    f.harness.frames(2);
    EXPECT_EQ(f.form().password.view(), "pw");
  }
}

TEST(UnlockScreen, TheNameTakesAtMost64CodePointsTypedOrPasted) {
  UnlockFixture f(false);
  ASSERT_TRUE(f.harness.click("display_name", "field"));
  f.harness.type(std::string(62, 'a'));
  f.harness.frame();
  f.harness.clipboard.text = "\xF0\x9F\x91\x8D\xF0\x9F\x94\xA5\xF0\x9F\x91\x80";  // three emoji
  f.harness.press_ctrl(ImGuiKey_V);
  EXPECT_EQ(f.form().display_name, std::string(62, 'a') + "\xF0\x9F\x91\x8D\xF0\x9F\x94\xA5");
  f.harness.type("b\xF0\x9F\x91\x80");
  f.harness.frame();
  EXPECT_EQ(f.form().display_name, std::string(62, 'a') + "\xF0\x9F\x91\x8D\xF0\x9F\x94\xA5");
}

TEST(UnlockScreen, NoPasswordBytesAreLeftAfterEitherOutcome) {
  const std::string secret = "hunter2-secret";
  struct Case {
    std::string error;
    bool field_emptied;
  } cases[] = {
      {"failed to decrypt identity with configured password", true},  // "Wrong password."
      {"disk full.", false},  // another failure keeps the field
  };
  for (const auto& c : cases) {
    UnlockFixture f(true, c.error);
    ASSERT_TRUE(f.harness.click("password", "field"));
    f.harness.type(secret);
    f.harness.frame();
    ASSERT_EQ(f.form().password.view(), secret);
    ASSERT_TRUE(toolkit_holds(secret));  // the toolkit's copy exists while the field is edited
    f.harness.press(ImGuiKey_Enter);
    ASSERT_EQ(f.record.calls, 1);
    EXPECT_FALSE(toolkit_holds(secret)) << c.error;
    EXPECT_EQ(f.form().password.empty(), c.field_emptied) << c.error;
    const auto* field = f.harness.frame().find_id("password");
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->text, c.field_emptied ? "" : "secret");
  }
}

TEST(UnlockScreen, ThePasswordsAreFixedBuffersCappedAt4095Bytes) {
  {
    UnlockFixture f(true);
    ASSERT_TRUE(f.harness.click("password", "field"));
    f.harness.type(std::string(5000, 'x'));
    f.harness.frame();
    EXPECT_EQ(f.form().password.size(), 4095u);
  }
  // An emoji typed into a password reaches the form as itself.
  UnlockFixture g(true);
  ASSERT_TRUE(g.harness.click("password", "field"));
  g.harness.type("p\xF0\x9F\x91\x8Dw");
  g.harness.frame();
  EXPECT_EQ(g.form().password.view(), "p\xF0\x9F\x91\x8Dw");
}

}  // namespace
}  // namespace vovere::gui
