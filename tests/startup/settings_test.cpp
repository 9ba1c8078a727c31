/*
 * Checks how startup turns environment variables and command-line arguments into settings:
 * addresses, identity password and import pair, bootstrap peers and the link to open. The table
 * tests for the environment flatten a result, whether value, absence or error, into one string, so
 * a single comparison covers the outcome and its exact wording. The identity secrets travel apart
 * from the other variables: they are moved into fields of Environment first, and the rest is
 * reached through its lookup. The tests share no state, and each case builds its own input.
 */
#include "startup/settings.hpp"

#include <gtest/gtest.h>

#include "startup/helpers.hpp"
#include "startup/run_main.hpp"

namespace vovere::startup {
namespace {

using testing::env_of;

// Works on its own copy of the variables. A secret that is present is moved to its slot and erased
// from the copy, even when it is empty; an absent one leaves the slot without a value. That keeps
// "set but empty" and "not set" apart for the code under test.
Environment environment(std::map<std::string, std::string> vars) {
  Environment env;
  auto take = [&](const char* name, std::optional<platform::SecretText>& slot) {
    if (auto it = vars.find(name); it != vars.end()) {
      slot.emplace(it->second);
      vars.erase(it);
    }
  };
  take("VOVERE_IDENTITY_PASSWORD", env.identity_password);
  take("VOVERE_IDENTITY_IMPORT_USERNAME", env.import_username);
  take("VOVERE_IDENTITY_IMPORT_PASSWORD", env.import_password);
  // Has to follow the three take calls, or the lookup would still offer the secrets under their
  // names.
  env.lookup = env_of(vars);
  return env;
}

// Each case: the variables, then what listen, advertise and identity settings give.
TEST(EnvironmentSettings, GivenRulesAndTexts) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    std::string listen;     // address or error text
    std::string advertise;  // "none", address or error text
    std::string identity;   // "none", "password=<p>[ import=<u>/<p>]" or error text
  };
  const Case cases[] = {
      {"defaults", {}, "0.0.0.0:0", "none", "none"},
      {"empty listen", {{"VOVERE_LISTEN", ""}}, "invalid VOVERE_LISTEN address: invalid socket address syntax", "none", "none"},
      {"ipv6 listen", {{"VOVERE_LISTEN", "[::1]:7"}}, "[::1]:7", "none", "none"},
      {"host name", {{"VOVERE_LISTEN", "localhost:7"}}, "invalid VOVERE_LISTEN address: invalid socket address syntax", "none", "none"},
      {"spaces advertise, valid public", {{"VOVERE_ADVERTISE_ADDR", "   "}, {"VOVERE_PUBLIC_ADDR", "1.2.3.4:5"}}, "0.0.0.0:0", "1.2.3.4:5", "none"},
      {"both equal", {{"VOVERE_ADVERTISE_ADDR", "1.2.3.4:5"}, {"VOVERE_PUBLIC_ADDR", "1.2.3.4:5"}}, "0.0.0.0:0", "1.2.3.4:5", "none"},
      {"trailing space mismatch", {{"VOVERE_ADVERTISE_ADDR", "1.2.3.4:5"}, {"VOVERE_PUBLIC_ADDR", "1.2.3.4:5 "}}, "0.0.0.0:0",
       "VOVERE_ADVERTISE_ADDR and VOVERE_PUBLIC_ADDR are both set but do not match", "none"},
      {"invalid public alone", {{"VOVERE_PUBLIC_ADDR", "nope"}}, "0.0.0.0:0",
       "invalid VOVERE_ADVERTISE_ADDR address: invalid socket address syntax", "none"},
      {"leading space", {{"VOVERE_ADVERTISE_ADDR", " 1.2.3.4:5"}}, "0.0.0.0:0",
       "invalid VOVERE_ADVERTISE_ADDR address: invalid socket address syntax", "none"},
      {"invalid text", {{"VOVERE_ADVERTISE_ADDR", "\xff"}}, "0.0.0.0:0", "none", "none"},
      {"user without password", {{"VOVERE_IDENTITY_IMPORT_USERNAME", "u"}}, "0.0.0.0:0", "none",
       "VOVERE_IDENTITY_IMPORT_USERNAME and VOVERE_IDENTITY_IMPORT_PASSWORD must be set together"},
      {"pair without identity password", {{"VOVERE_IDENTITY_IMPORT_USERNAME", "u"}, {"VOVERE_IDENTITY_IMPORT_PASSWORD", "p"}},
       "0.0.0.0:0", "none", "none"},
      {"spaces import password", {{"VOVERE_IDENTITY_PASSWORD", "pw"}, {"VOVERE_IDENTITY_IMPORT_USERNAME", "u"},
       {"VOVERE_IDENTITY_IMPORT_PASSWORD", "   "}}, "0.0.0.0:0", "none", "password=pw import=u/   "},
      {"spaces import user", {{"VOVERE_IDENTITY_PASSWORD", "pw"}, {"VOVERE_IDENTITY_IMPORT_USERNAME", "   "},
       {"VOVERE_IDENTITY_IMPORT_PASSWORD", "p"}}, "0.0.0.0:0", "none",
       "VOVERE_IDENTITY_IMPORT_USERNAME and VOVERE_IDENTITY_IMPORT_PASSWORD must be set together"},
      {"empty import password", {{"VOVERE_IDENTITY_PASSWORD", "pw"}, {"VOVERE_IDENTITY_IMPORT_USERNAME", "u"},
       {"VOVERE_IDENTITY_IMPORT_PASSWORD", ""}}, "0.0.0.0:0", "none",
       "VOVERE_IDENTITY_IMPORT_USERNAME and VOVERE_IDENTITY_IMPORT_PASSWORD must be set together"},
      {"untrimmed password", {{"VOVERE_IDENTITY_PASSWORD", " pw "}}, "0.0.0.0:0", "none", "password= pw "},
      {"spaces password", {{"VOVERE_IDENTITY_PASSWORD", "   "}}, "0.0.0.0:0", "none", "none"},
  };
  for (const auto& c : cases) {
    // Adds the case name to failures in this loop body, which otherwise would show just the
    // strings.
    SCOPED_TRACE(c.name);
    Environment env = environment(c.vars);
    auto listen = listen_addr_from_env(env);
    EXPECT_EQ(listen ? listen->to_string() : listen.error().display(), c.listen);
    auto advertise = advertise_addr_from_env(env);
    // The outer layer tells error from success, the inner one "none" from an address. Both are
    // tested before being read.
    EXPECT_EQ(advertise ? (*advertise ? (*advertise)->to_string() : "none") : advertise.error().display(), c.advertise);
    auto identity = identity_settings_from_env(env);
    std::string got;
    if (!identity) {
      got = identity.error().display();
    } else if (!*identity) {
      got = "none";
    } else {
      // The view is printed without trimming, so " pw " must come back with its spaces.
      got = "password=" + std::string((*identity)->password.view());
      if ((*identity)->import) {
        got += " import=" + std::string((*identity)->import->user_name.view()) + "/" +
               std::string((*identity)->import->password.view());
      }
    }
    EXPECT_EQ(got, c.identity);
  }
}

// Calls validate directly with several faults at once; the message returned shows which check
// comes first.
TEST(EnvironmentSettings, ValidateChecksInOrder) {
  using platform::SecretText;
  auto check = [](std::string pw, std::optional<std::pair<std::string, std::string>> pair) {
    std::optional<ImportPair> import;
    // A missing pair leaves import empty, which is not the same as a pair of empty texts.
    if (pair) import = ImportPair{SecretText(pair->first), SecretText(pair->second)};
    auto r = IdentitySettings::validate(SecretText(pw), std::move(import));
    return r ? std::string("ok") : r.error().display();
  };
  // Password, user name and import password are all unusable here, and the identity password is
  // the one reported.
  EXPECT_EQ(check(" ", std::pair<std::string, std::string>{"", ""}), "identity password must be non-empty");
  EXPECT_EQ(check("p", std::pair<std::string, std::string>{" ", ""}), "identity import username must be non-empty");
  EXPECT_EQ(check("p", std::pair<std::string, std::string>{"u", ""}), "identity import password must be non-empty");
  // A single space passes as import password although it fails as identity password or user name:
  // the import password is tested for emptiness without trimming.
  EXPECT_EQ(check("p", std::pair<std::string, std::string>{"u", " "}), "ok");
}

TEST(EnvironmentSettings, BootstrapPeers) {
  struct Case {
    std::map<std::string, std::string> vars;
    // The peers, each followed by a space, or the error text. An empty string means success with
    // no peers.
    std::string result;
  };
  // VOVERE_BOOTSTRAP_ADDRS counts only when VOVERE_BOOTSTRAP_PEERS is not set at all; a blank or
  // empty PEERS still wins and gives no peers. Commas, semicolons and spaces separate entries, and
  // the gap in ", " adds no empty one. Duplicates are kept, and one bad entry fails the whole list
  // even after a good one.
  const Case cases[] = {
      {{{"VOVERE_BOOTSTRAP_PEERS", "   "}, {"VOVERE_BOOTSTRAP_ADDRS", "1.1.1.1:1"}}, ""},
      {{{"VOVERE_BOOTSTRAP_PEERS", ""}, {"VOVERE_BOOTSTRAP_ADDRS", "1.1.1.1:1"}}, ""},
      {{{"VOVERE_BOOTSTRAP_ADDRS", "1.1.1.1:1"}}, "1.1.1.1:1 "},
      {{{"VOVERE_BOOTSTRAP_PEERS", "1.2.3.4:5, [::1]:6;7.8.9.10:11"}}, "1.2.3.4:5 [::1]:6 7.8.9.10:11 "},
      {{{"VOVERE_BOOTSTRAP_PEERS", "1.2.3.4:5 1.2.3.4:5"}}, "1.2.3.4:5 1.2.3.4:5 "},
      // No-break, ideographic and line-separator spaces cut as an ASCII space does.
      {{{"VOVERE_BOOTSTRAP_PEERS", "1.2.3.4:5\u00a06.7.8.9:10\u30001.1.1.1:1\u2028[::1]:2"}},
       "1.2.3.4:5 6.7.8.9:10 1.1.1.1:1 [::1]:2 "},
      {{{"VOVERE_BOOTSTRAP_PEERS", "1.2.3.4:5 example.org:7"}},
       "invalid bootstrap peer address 'example.org:7': invalid socket address syntax"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    auto peers = bootstrap_peers_from_env(env_of(c.vars));
    std::string got;
    if (!peers) {
      got = peers.error().display();
    } else {
      for (const auto& p : *peers) got += p.to_string() + " ";
    }
    EXPECT_EQ(got, c.result);
  }
}

TEST(CommandLine, PendingLink) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> link;
  };
  // The first argument is the program's own path and is skipped even if it looks like a link.
  // Quotes around a link are removed and the scheme matches in either case, but the text is
  // returned as typed. A bare "vovere:" or a link in the middle of an argument does not count. Of
  // two links the first wins, and an argument with a broken byte is passed over without ending the
  // search.
  const Case cases[] = {
      {{"vovere", "\"VOVERE://invite/ABC\""}, "VOVERE://invite/ABC"},
      {{"vovere", "vovere:", "x vovere://a"}, std::nullopt},
      {{"vovere", "vovere://first", "vovere://second"}, "vovere://first"},
      {{"vovere://own-path"}, std::nullopt},
      {{"vovere", "\"\"", "\xffvovere://bad", "vovere://ok"}, "vovere://ok"},
      {{"vovere", "--install-user"}, std::nullopt},
  };
  // Compares optionals, so a case without a link passes only if the result is empty too, not an
  // empty string.
  for (const auto& c : cases) EXPECT_EQ(pending_link_from_args(c.args), c.link);
}

}  // namespace
}  // namespace vovere::startup
