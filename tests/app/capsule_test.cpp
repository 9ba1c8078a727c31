/*
 * Checks how a profile folder is sealed into a capsule behind an executable and opened again. A
 * sealed file is the plain program, then the encrypted archive, then a 92-byte trailer that ends
 * in a magic; the tests build such files, damage chosen bytes and compare the exact error texts.
 * Tests that pass a CountingKdf avoid the cost of Argon2id and can show that damage is refused
 * before a key is derived. Further tests cover packing and unpacking folders, the generation
 * counter and replacing a program in place.
 */
#include "app/capsule.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <fstream>
#include <optional>
#include <set>

#include <argon2.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include "core/compact.hpp"
#include "crypto/blake3.hpp"
#include "crypto/sealed_box.hpp"
#include "storage/file_io.hpp"
#include "support/temp_dir.hpp"

namespace vovere::app {
namespace {

namespace fs = std::filesystem;

// A cheap stand-in for Argon2id that counts its calls.
struct CountingKdf {
  int calls = 0;
  // The lambda keeps a pointer to this object, so the object must outlive the returned function.
  // The key depends only on password and salt: one instance can open what another sealed, and a
  // wrong password gives a different key.
  CapsuleKdf fn() {
    return [this](core::ByteView password, core::ByteView salt, std::span<std::uint8_t, 32> out) {
      ++calls;
      crypto::Blake3 h;
      h.update(password).update(salt);
      h.finalize(out);
    };
  }
};

core::Bytes bytes_of(std::string_view s) { return core::Bytes(s.begin(), s.end()); }

// Creates the parent folders first, so a test can name a nested path directly.
void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_text(const fs::path& path) {
  auto bytes = storage::read_whole_file(path);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<missing>");
}

// Joins plain part, payload and trailer in file order. With the default archive the payload is 54
// bytes: a 24-byte nonce, 14 bytes of encrypted archive (version, count, path length, 5 of path,
// contents length, 5 of contents) and a 16-byte tag.
core::Bytes sealed_file(std::string_view plain, std::string_view password, CountingKdf& kdf,
                        core::Bytes archive = encode_profile_archive({{"a.txt", bytes_of("hello")}})) {
  auto sealed = seal_profile_capsule(password, std::move(archive), kdf.fn());
  // EXPECT rather than ASSERT, because ASSERT returns without a value and so compiles only in
  // functions that return nothing.
  EXPECT_TRUE(sealed.has_value());
  core::Bytes file = bytes_of(plain);
  file.insert(file.end(), sealed->payload.begin(), sealed->payload.end());
  auto trailer = sealed->trailer.encode();
  file.insert(file.end(), trailer.begin(), trailer.end());
  return file;
}

TEST(CapsuleRead, RefusalsCarryTheirTextsAndSkipTheKdfBeforeDerivation) {
  CountingKdf sealer;
  const core::Bytes good = sealed_file("PLAIN-IMAGE", "pw", sealer);
  // The plain part is 11 bytes, so this is 157 - 11 - 92 = 54.
  const std::size_t payload_len = good.size() - 11 - kCapsuleTrailerBytes;

  // Overwrites the trailer's payload length: eight bytes, lowest first, starting 28 from the end
  // of the file, ahead of the 4-byte version and the 16-byte magic.
  auto with_p = [&](std::uint64_t p) {
    core::Bytes file = good;
    for (int i = 0; i < 8; ++i) file[file.size() - 28 + i] = static_cast<std::uint8_t>(p >> (8 * i));
    return file;
  };
  // Ends in the magic but is one byte shorter than a trailer, so it must count as a file without a
  // capsule, not as a damaged one.
  core::Bytes short_file(91, 'x');
  std::copy(kCapsuleMagic.begin(), kCapsuleMagic.end(), short_file.end() - 16);
  // A bare trailer with no plain part, a payload length of 0 and a zeroed checksum. The version at
  // offset 92 - 20 = 72 is set to 1 so that the refusal comes from the checksum and not from the
  // version.
  core::Bytes only_trailer(92, 0);
  std::copy(kCapsuleMagic.begin(), kCapsuleMagic.end(), only_trailer.end() - 16);
  only_trailer[72] = 1;  // version
  core::Bytes bad_magic = good;
  bad_magic.back() ^= 1;
  core::Bytes version2 = good;
  version2[version2.size() - 20] = 2;
  // Byte 11 + 27 = 38 of the file lies past the nonce, within the encrypted archive.
  core::Bytes flipped = good;
  flipped[11 + payload_len / 2] ^= 0x40;

  struct Case {
    const char* name;
    core::Bytes file;
    std::string password;
    bool has_capsule;
    std::string error;  // empty: opens
    int kdf_calls;
  };
  // "P one too large" claims 54 + 12 = 66 bytes where only 65 precede the trailer. A wrong
  // password still passes the checksum, which needs no key, so it fails only in the decryption,
  // after one derivation.
  const Case cases[] = {
      {"91 bytes", short_file, "pw", false, "", 0},
      {"92 bytes, P = 0", only_trailer, "pw", true, "profile capsule checksum mismatch", 0},
      {"P one too large", with_p(payload_len + 12), "pw", true, "capsule payload length exceeds file size", 0},
      {"bad magic", bad_magic, "pw", false, "", 0},
      {"version 2", version2, "pw", true, "unsupported profile capsule version 2", 0},
      {"flipped payload byte", flipped, "pw", true, "profile capsule checksum mismatch", 0},
      {"wrong password", good, "other", true, "failed to decrypt profile capsule: decryption failed", 1},
      {"right password", good, "pw", true, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new counter for each case, apart from the one used for sealing, so the count covers this
    // opening alone.
    CountingKdf kdf;
    auto parsed = parse_capsule(c.file);
    // A refusal may come from parsing or from opening. Parsing is given no KDF, so a refusal here
    // leaves no call count to check.
    if (!parsed) {
      EXPECT_EQ(parsed.error().display(), c.error);
      continue;
    }
    ASSERT_EQ(parsed->has_value(), c.has_capsule);
    if (!c.has_capsule) continue;
    auto opened = open_profile_capsule(c.password, **parsed, kdf.fn());
    EXPECT_EQ(opened ? std::string() : opened.error().display(), c.error);
    EXPECT_EQ(kdf.calls, c.kdf_calls);
  }
}

TEST(CapsuleRead, FileReaderMatchesTheInMemoryReader) {
  testing::TempDir dir;
  CountingKdf kdf;
  const core::Bytes good = sealed_file("PLAIN", "pw", kdf);
  const fs::path path = dir.path / "exe";
  ASSERT_TRUE(storage::write_file_atomically(path, good));
  auto from_file = read_capsule_trailer(path);
  // Two layers are tested: the read can fail, and a successful read can still find no capsule.
  ASSERT_TRUE(from_file && *from_file);
  EXPECT_EQ((*from_file)->plain_len, 5u);
  auto opened = open_profile_capsule("pw", **from_file, kdf.fn());
  ASSERT_TRUE(opened);
  ASSERT_EQ(opened->entries.size(), 1u);
  EXPECT_EQ(opened->entries[0].path, "a.txt");
  // A file that does not exist reads as one without a capsule, not as an error.
  auto missing = read_capsule_trailer(dir.path / "none");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
}

// A capsule sealed by the program opens with raw libargon2 and libsodium calls, and the other
// way round; the checksum is b3sum of the payload.
TEST(CapsuleFormat, InteroperatesWithIndependentTools) {
  testing::TempDir dir;
  const std::string password = "correct horse";
  const core::Bytes archive = encode_profile_archive({{"x", bytes_of("yz")}});

  // No KDF is passed, so the default one runs. The raw call below must reach the same key with 3
  // passes, 65536 KiB of memory and one lane; changing any of these would make existing capsules
  // unreadable.
  auto sealed = seal_profile_capsule(password, archive);
  ASSERT_TRUE(sealed);
  std::uint8_t key[32];
  ASSERT_EQ(argon2id_hash_raw(3, 65536, 1, password.data(), password.size(), sealed->trailer.salt.data(), 32,
                              key, 32),
            ARGON2_OK);
  ASSERT_EQ(sodium_init() >= 0, true);
  const auto& payload = sealed->payload;
  // Nonce and tag take 24 + 16 = 40 bytes of the payload; the rest is as long as the archive.
  std::vector<std::uint8_t> plain(payload.size() - 40);
  unsigned long long plain_len = 0;
  // The nonce is read from the front of the payload. The label is associated data: it is not
  // stored in the payload, but the tag covers it, so decryption with another label fails.
  ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt(
                plain.data(), &plain_len, nullptr, payload.data() + 24, payload.size() - 24,
                reinterpret_cast<const unsigned char*>(kCapsuleLabel.data()), kCapsuleLabel.size(),
                payload.data(), key),
            0);
  EXPECT_EQ(plain, archive);

  const fs::path payload_file = dir.path / "payload";
  ASSERT_TRUE(storage::write_file_atomically(payload_file, payload));
  // Needs the b3sum program on the search path.
  std::string cmd = "b3sum --no-names " + payload_file.string();
  std::FILE* pipe = ::popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  // Room for the 64 hex digits of a 32-byte hash and a closing zero; reading exactly 64 leaves the
  // newline out.
  char hex[65] = {};
  ASSERT_EQ(std::fread(hex, 1, 64, pipe), 64u);
  ::pclose(pipe);
  EXPECT_EQ(std::string(hex), core::to_hex(sealed->trailer.checksum));

  // Built with the raw calls, opened by the program.
  ProfileCapsule raw;
  randombytes_buf(raw.salt.data(), 32);
  ASSERT_EQ(argon2id_hash_raw(3, 65536, 1, password.data(), password.size(), raw.salt.data(), 32, key, 32),
            ARGON2_OK);
  raw.payload.resize(24 + archive.size() + 16);
  randombytes_buf(raw.payload.data(), 24);
  unsigned long long ct_len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(raw.payload.data() + 24, &ct_len, archive.data(), archive.size(),
                                             reinterpret_cast<const unsigned char*>(kCapsuleLabel.data()),
                                             kCapsuleLabel.size(), nullptr, raw.payload.data(), key);
  // Taken after the encryption, because it covers the whole payload with nonce and tag.
  raw.checksum = crypto::blake3(raw.payload);
  raw.payload_len = raw.payload.size();
  raw.version = 1;
  auto opened = open_profile_capsule(password, raw);
  ASSERT_TRUE(opened) << opened.error().display();
  ASSERT_EQ(opened->entries.size(), 1u);
  EXPECT_EQ(opened->entries[0].contents, bytes_of("yz"));
}

TEST(CapsuleArchive, PacksRegularFilesSortedByBytes) {
  testing::TempDir dir;
  const fs::path profile = dir.path / "profile";
  fs::create_directories(profile);
  auto empty = pack_profile(profile);
  ASSERT_TRUE(empty);
  // The version byte 1 followed by a count of 0. A folder that does not exist packs to the same
  // two bytes.
  EXPECT_EQ(*empty, (core::Bytes{0x01, 0x00}));
  auto absent = pack_profile(dir.path / "absent");
  ASSERT_TRUE(absent);
  EXPECT_EQ(*absent, (core::Bytes{0x01, 0x00}));

  // The names tell byte order from other orders: Z (0x5a) comes before a (0x61), and a.b before
  // a/z because the dot is 0x2e and the slash 0x2f. Comparing folder by folder would put a/z
  // before a.b.
  write_file(profile / "b", "2");
  write_file(profile / "a" / "z", "1");
  write_file(profile / "a.b", "3");
  write_file(profile / "Z", "4");
  fs::create_directories(profile / "empty");
  write_file(dir.path / "outside", "secret");
  // Links, the fifo and the empty folder must all be left out. Following dirlink would lead back
  // to the profile's own parent, and opening a fifo for reading blocks until a writer appears.
  fs::create_symlink(dir.path / "outside", profile / "link");
  fs::create_directory_symlink(dir.path, profile / "dirlink");
  ASSERT_EQ(::mkfifo((profile / "fifo").c_str(), 0600), 0);

  auto packed = pack_profile(profile);
  ASSERT_TRUE(packed);
  auto archive = decode_profile_archive(*packed);
  ASSERT_TRUE(archive);
  std::vector<std::string> paths;
  for (const auto& e : archive->entries) paths.push_back(e.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"Z", "a.b", "a/z", "b"}));
}

TEST(CapsuleArchive, UnpackPathsAreCheckedAsText) {
  struct Case {
    const char* path;
    std::vector<std::string> parts;
    const char* error;
  };
  // Slash and backslash both separate, and single dots drop out. A drive letter with a separator,
  // or two leading backslashes, counts as absolute; a single leading separator, a drive letter
  // without a separator and a double dot count as unsafe components.
  const Case cases[] = {
      {"a/b/c.txt", {"a", "b", "c.txt"}, nullptr},
      {"./a/./b/c.txt", {"a", "b", "c.txt"}, nullptr},
      {"a\\b\\c.txt", {"a", "b", "c.txt"}, nullptr},
      {"../x", {}, "profile archive contains unsafe path component"},
      {"a/../../x", {}, "profile archive contains unsafe path component"},
      {"/x", {}, "profile archive contains unsafe path component"},
      {"\\x", {}, "profile archive contains unsafe path component"},
      {"C:\\x", {}, "profile archive contains absolute path"},
      {"C:/x", {}, "profile archive contains absolute path"},
      {"\\\\server\\share\\x", {}, "profile archive contains absolute path"},
      {"C:x", {}, "profile archive contains unsafe path component"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto parts = archive_path_components(c.path);
    if (c.error) {
      ASSERT_FALSE(parts);
      EXPECT_EQ(parts.error().display(), c.error);
    } else {
      ASSERT_TRUE(parts);
      EXPECT_EQ(*parts, c.parts);
    }
  }
}

TEST(CapsuleArchive, UnpackReplacesTheFolderOnlyWhenComplete) {
  testing::TempDir dir;
  const fs::path target = dir.path / "profile";
  // Must be gone after the unpack, which replaces the folder instead of merging into it.
  write_file(target / "old.txt", "old");
  ASSERT_TRUE(unpack_profile_archive({{"./a/./b/c.txt", bytes_of("c")}, {"d", bytes_of("d")}}, target));
  EXPECT_EQ(read_text(target / "a" / "b" / "c.txt"), "c");
  EXPECT_EQ(read_text(target / "d"), "d");
  EXPECT_FALSE(fs::exists(target / "old.txt"));

  // An entry that cannot be written (a file where a folder must go) leaves the folder as it was.
  auto failed = unpack_profile_archive({{"d", bytes_of("1")}, {"d/e", bytes_of("2")}}, target);
  // The entry d comes first and can be written, yet the target's d must keep its old text: nothing
  // may reach the target before all entries are written.
  ASSERT_FALSE(failed);
  EXPECT_EQ(read_text(target / "d"), "d");
  EXPECT_EQ(read_text(target / "a" / "b" / "c.txt"), "c");
  auto unsafe = unpack_profile_archive({{"ok", bytes_of("1")}, {"../x", bytes_of("2")}}, target);
  ASSERT_FALSE(unsafe);
  // The valid entry listed before the refused one must not appear either.
  EXPECT_FALSE(fs::exists(target / "ok"));
  // Counts what lies beside the target. After one success, one failed write and one refused path,
  // no working folder may remain.
  std::size_t siblings = 0;
  for (const auto& e : fs::directory_iterator(dir.path)) siblings += e.path() != target;
  EXPECT_EQ(siblings, 0u);
}

TEST(CapsuleArchive, LeftoverSiblingsOfACrashAreRemoved) {
  testing::TempDir dir;
  const fs::path target = dir.path / "abc";
  write_file(target / "keep", "1");
  // write_file turns each fresh name into a folder with a file in it, so the removal has to delete
  // whole trees.
  write_file(fresh_sibling(target, "unpack") / "x", "2");
  write_file(fresh_sibling(target, "import") / "x", "3");
  write_file(fresh_sibling(target, "replaced") / "x", "4");
  // These must survive: the first two share the prefix of abc but carry no leftover tag, and the
  // last has the tag but belongs to another name.
  write_file(dir.path / "abc.log", "log");
  write_file(dir.path / "abc.instance" / "instance.lock", "");
  write_file(dir.path / "abd.unpack-000000000000" / "x", "other profile");
  remove_folder_leftovers(target);
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"abc", "abc.log", "abc.instance", "abd.unpack-000000000000"}));
}

TEST(CapsuleArchive, HugeCountOverFewBytesDoesNotAllocate) {
  // Version 1, a count of 2^62 and a single byte more. Reserving room for that many entries would
  // fail in the allocator; the decoder must instead report a damaged archive.
  core::Bytes bytes{0x01};
  core::encode_varint_u64(bytes, std::uint64_t{1} << 62);
  bytes.push_back(0x01);
  auto decoded = decode_profile_archive(bytes);
  ASSERT_FALSE(decoded);
  // message() leaves out the decoder's own text, which display() appends after a colon.
  EXPECT_EQ(decoded.error().message(), "failed to decode profile capsule");
}

// A damaged archive is refused with the decoder's text, from memory and from a sealed file.
TEST(CapsuleArchive, DamagedArchivesAreRefusedWithTheDecodersText) {
  const auto archive = [](std::initializer_list<std::uint8_t> bytes) { return core::Bytes(bytes); };
  struct Case {
    const char* name;
    core::Bytes bytes;
    const char* text;
  };
  // After version and count, an entry is path length, path, contents length and contents. The
  // second case promises 5 bytes of contents and has 2. A 64-bit varint takes at most ten bytes,
  // and in the long one the tenth, 0xff, still says that more follow. The last case promises two
  // entries but ends after the path of b.
  const Case cases[] = {
      {"no count", archive({0x01}), "Hit the end of buffer, expected more data"},
      {"contents beyond the end", archive({0x01, 0x01, 0x01, 'a', 0x05, 'x', 'y'}),
       "Hit the end of buffer, expected more data"},
      {"path beyond the end", archive({0x01, 0x01, 0x04, 'a'}), "Hit the end of buffer, expected more data"},
      {"path not UTF-8", archive({0x01, 0x01, 0x01, 0xff, 0x00}), "Tried to parse invalid utf-8"},
      {"length varint too long",
       archive({0x01, 0x01, 0x01, 'a', 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}),
       "Varint did not terminate within its permitted length"},
      {"second entry cut", archive({0x01, 0x02, 0x01, 'a', 0x01, 'x', 0x01, 'b'}),
       "Hit the end of buffer, expected more data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string expected = std::string("failed to decode profile capsule: ") + c.text;
    auto decoded = decode_profile_archive(c.bytes);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().display(), expected);
    testing::TempDir dir;
    CountingKdf kdf;
    // The damaged archive is sealed correctly, so checksum and decryption succeed and the refusal
    // has to come from the decoder.
    ASSERT_TRUE(storage::write_file_atomically(dir.path / "exe", sealed_file("PLAIN", "pw", kdf, c.bytes)));
    auto opened = open_capsule_in(dir.path / "exe", "pw", kdf.fn());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().display(), expected);
  }
}

TEST(CapsuleGeneration, ParsesTheCounterText) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> value;
  };
  // Surrounding whitespace is dropped, including the no-break space U+00A0 and the wide space
  // U+3000, and one leading plus is accepted. The largest value is 2^64 - 1; one more is refused
  // rather than wrapped. A space between digits and bytes that are not UTF-8 are refused.
  const Case cases[] = {
      {" 7\n", 7},          {"+12", 12},  {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", {}}, {"-1", {}}, {"abc", {}}, {"", {}}, {"+", {}}, {"-", {}},
      {"\u00a07\u3000", 7}, {"7 7", {}},  {std::string("\xff"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_generation(c.text), c.value);
  }
  testing::TempDir dir;
  // A folder without the counter file reads as generation 0, while an archive without the entry
  // gives no value, so the two cases stay distinguishable.
  EXPECT_EQ(read_capsule_generation(dir.path), 0u);
  write_file(dir.path / ".capsule-generation", " 7\n");
  EXPECT_EQ(read_capsule_generation(dir.path), 7u);
  ProfileArchive archive;
  EXPECT_EQ(capsule_generation(archive), std::nullopt);
  archive.entries.push_back({".capsule-generation", bytes_of("9")});
  EXPECT_EQ(capsule_generation(archive), 9u);
}

TEST(CapsuleSiblings, NamesBesideTheExecutable) {
  EXPECT_EQ(exe_next_path("/opt/v/vovere"), fs::path("/opt/v/vovere.next"));
  EXPECT_EQ(exe_old_path("/opt/v/vovere"), fs::path("/opt/v/vovere.old"));
  // A file name that is not valid UTF-8 falls back to the fixed name vovere.exe; the folder is
  // kept.
  EXPECT_EQ(exe_old_path("/opt/v/\xff"), fs::path("/opt/v/vovere.exe.old"));
}

// A copy of a real program sealed in place twice still runs with its mode, keeps its plain
// part, gets a new salt and does not grow by the old capsule.
TEST(CapsuleSwap, SealedProgramStillRuns) {
  testing::TempDir dir;
  const fs::path exe = dir.path / "true-copy";
  fs::copy_file("/bin/true", exe);
  // An unusual mode, so that the check below cannot pass just because a new file got default
  // permissions.
  ASSERT_EQ(::chmod(exe.c_str(), 0751), 0);
  const auto plain_size = fs::file_size(exe);
  CountingKdf kdf;
  // Two steps: the sealed program is first written to a separate file whose path comes back, then
  // that file takes the place of exe. ASSERT inside the lambda leaves only the lambda, so the
  // trailer reads after each call confirm its result.
  auto seal_once = [&] {
    auto sealed = seal_profile_capsule("pw", encode_profile_archive({{"f", bytes_of("x")}}), kdf.fn());
    ASSERT_TRUE(sealed);
    auto next = write_sealed_exe(exe, sealed->payload, sealed->trailer);
    ASSERT_TRUE(next) << next.error().display();
    ASSERT_TRUE(swap_in_sealed_exe(*next, exe));
  };
  seal_once();
  auto first = read_capsule_trailer(exe);
  ASSERT_TRUE(first && *first);
  const auto size_after_first = fs::file_size(exe);
  seal_once();
  auto second = read_capsule_trailer(exe);
  ASSERT_TRUE(second && *second);
  // Both rounds seal the same archive, so equal sizes mean that the second round cut off the first
  // capsule before adding its own. Stacking them would also have raised plain_len above
  // plain_size.
  EXPECT_EQ(fs::file_size(exe), size_after_first);
  EXPECT_EQ((*second)->plain_len, plain_size);
  // With the same password, a new salt is what gives each sealing a new key.
  EXPECT_NE((*first)->salt, (*second)->salt);
  EXPECT_FALSE(fs::exists(exe_next_path(exe)));
  EXPECT_FALSE(fs::exists(exe_old_path(exe)));
  struct stat st {};
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  // The system loads the program from its own headers, so the bytes appended behind it do not stop
  // it from running.
  EXPECT_EQ(std::system(exe.c_str()), 0);
  auto opened = open_profile_capsule("pw", **second, kdf.fn());
  ASSERT_TRUE(opened);
}

TEST(CapsuleSwap, DamagedExecutableIsNotBuiltOn) {
  testing::TempDir dir;
  const fs::path exe = dir.path / "exe";
  // The length field reads 2^64 - 1 with nothing before the trailer. Adding the 92 trailer bytes
  // to it in 64 bits would wrap to 91 and seem to fit, so the check must not rely on that sum. The
  // version is wrong as well, but the length is what gets reported.
  core::Bytes damaged(92, 0xff);
  std::copy(kCapsuleMagic.begin(), kCapsuleMagic.end(), damaged.end() - 16);
  ASSERT_TRUE(storage::write_file_atomically(exe, damaged));
  // The refusal concerns the trailer already in exe; the new payload and trailer are mere fillers.
  auto next = write_sealed_exe(exe, bytes_of("p"), CapsuleTrailer{});
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().display(), "capsule payload length exceeds file size");
}

// The one-pass seal writes what the stepwise form would: the libsodium one-shot open reads it,
// the checksum is BLAKE3 of the payload, and the archive is the profile's, across the
// encryption pieces (here three) and for an empty profile.
TEST(CapsuleStream, OnePassSealOpensLikeTheStepwiseForm) {
  // Zero gives an empty profile, whose archive is just version and count; the other size is 9 MiB,
  // with a small second file in a subfolder.
  for (const std::size_t big : {std::size_t{0}, std::size_t{9} << 20}) {
    SCOPED_TRACE(big);
    testing::TempDir dir;
    const fs::path exe = dir.path / "true-copy";
    fs::copy_file("/bin/true", exe);
    const auto plain_size = fs::file_size(exe);
    const fs::path profile = dir.path / "profile";
    fs::create_directories(profile);
    if (big > 0) {
      core::Bytes contents(big);
      // i * 31 alone repeats every 256 bytes; adding i >> 13 raises the value by one every 8 KiB,
      // so the pattern repeats only after 2 MiB.
      for (std::size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<std::uint8_t>(i * 31 + (i >> 13));
      ASSERT_TRUE(storage::write_file_atomically(profile / "vovere.db", contents));
      write_file(profile / "blobs" / "one", "small");
    }
    // The stepwise packing of the same folder supplies the expected entries and, further down, the
    // expected payload length.
    auto packed = pack_profile(profile);
    ASSERT_TRUE(packed);
    auto expected = decode_profile_archive(*packed);
    ASSERT_TRUE(expected);

    CountingKdf kdf;
    auto next = seal_profile_to_exe(profile, "pw", exe, kdf.fn());
    ASSERT_TRUE(next) << next.error().display();
    ASSERT_TRUE(swap_in_sealed_exe(*next, exe));
    // Checked before the openings below, which use the same counter and derive keys of their own.
    EXPECT_EQ(kdf.calls, 1);
    EXPECT_EQ(std::system(exe.c_str()), 0);

    auto capsule = read_capsule_trailer(exe);
    ASSERT_TRUE(capsule && *capsule);
    EXPECT_EQ((*capsule)->plain_len, plain_size);
    EXPECT_EQ((*capsule)->payload.size(), packed->size() + crypto::kSealedBoxOverhead);
    EXPECT_EQ(crypto::blake3((*capsule)->payload), (*capsule)->checksum);
    auto stepwise = open_profile_capsule("pw", **capsule, kdf.fn());
    ASSERT_TRUE(stepwise) << stepwise.error().display();
    auto one_pass = open_capsule_in(exe, "pw", kdf.fn());
    ASSERT_TRUE(one_pass && *one_pass);
    for (const auto* archive : {&*stepwise, &**one_pass}) {
      ASSERT_EQ(archive->entries.size(), expected->entries.size());
      for (std::size_t i = 0; i < archive->entries.size(); ++i) {
        EXPECT_EQ(archive->entries[i].path, expected->entries[i].path);
        EXPECT_TRUE(archive->entries[i].contents == expected->entries[i].contents);
      }
    }
  }
}

// The opening hands its payload buffer to the largest entry: every entry comes out whole
// wherever the largest lies, from the file and from memory.
TEST(CapsuleStream, EveryEntryOpensWholeWhereverTheLargestLies) {
  // i * 7 alone repeats every 256 bytes; with i >> 9 the pattern repeats only after 128 KiB,
  // longer than the largest entry here. The seed differs per entry, so the two entries of 5,000
  // bytes have different contents and a mix-up would show.
  const auto filled = [](std::size_t size, std::uint8_t seed) {
    core::Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 9));
    return out;
  };
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;  // of the entries "a", "b", "c", ... in that order
  };
  // The tie and the all-empty case leave no single largest entry, and the last case has none to
  // choose at all.
  const Case cases[] = {
      {"largest first", {70'000, 10, 3'000}},
      {"largest in the middle", {3'000, 70'000, 10}},
      {"largest last", {10, 3'000, 70'000}},
      {"two of the largest size", {5'000, 5'000, 1}},
      {"every entry empty", {0, 0}},
      {"one entry", {4'096}},
      {"no entry", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ProfileEntry> entries;
    for (std::size_t i = 0; i < c.sizes.size(); ++i)
      entries.push_back({std::string(1, static_cast<char>('a' + i)), filled(c.sizes[i], static_cast<std::uint8_t>(i))});
    testing::TempDir dir;
    CountingKdf kdf;
    const fs::path exe = dir.path / "exe";
    const core::Bytes file = sealed_file("PLAIN", "pw", kdf, encode_profile_archive(entries));
    ASSERT_TRUE(storage::write_file_atomically(exe, file));
    auto from_file = open_capsule_in(exe, "pw", kdf.fn());
    ASSERT_TRUE(from_file && *from_file) << (from_file ? "" : from_file.error().display());
    auto capsule = parse_capsule(file);
    ASSERT_TRUE(capsule && *capsule);
    // Moved, so that this opening may take over the payload's buffer; capsule must not be read
    // afterwards.
    auto from_memory = open_profile_capsule("pw", std::move(**capsule), kdf.fn());
    ASSERT_TRUE(from_memory);
    for (const auto* archive : {&**from_file, &*from_memory}) {
      EXPECT_EQ(archive->version, 1u);
      EXPECT_TRUE(archive->entries == entries);
    }
  }
}

// Opening from the file gives the texts of the stepwise open, derives no key for a refused
// version or checksum, and nothing for a file without a capsule.
TEST(CapsuleStream, OpenFromFileRefusesAsTheStepwiseForm) {
  testing::TempDir dir;
  CountingKdf sealer;
  const core::Bytes good = sealed_file("PLAIN", "pw", sealer);
  core::Bytes flipped = good;
  // 5 bytes of plain part, then byte 40 of the 54-byte payload, which is in the tag (bytes 38 to
  // 53). Decryption would fail on it too, but the checksum comes first, so its text is expected
  // and no key is derived.
  flipped[5 + 40] ^= 0x40;
  core::Bytes version2 = good;
  version2[version2.size() - 20] = 2;
  struct Case {
    const char* name;
    // Empty means that no file is written, so the path does not exist when it is opened.
    std::optional<core::Bytes> file;
    std::string password;
    bool has_capsule;
    std::string error;
    int kdf_calls;
  };
  const Case cases[] = {
      {"missing file", std::nullopt, "pw", false, "", 0},
      {"no capsule", bytes_of("just a program"), "pw", false, "", 0},
      {"version 2", version2, "pw", true, "unsupported profile capsule version 2", 0},
      {"flipped payload byte", flipped, "pw", true, "profile capsule checksum mismatch", 0},
      {"wrong password", good, "other", true, "failed to decrypt profile capsule: decryption failed", 1},
      {"right password", good, "pw", true, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir.path / c.name;
    if (c.file) {
      ASSERT_TRUE(storage::write_file_atomically(path, *c.file));
    }
    CountingKdf kdf;
    auto opened = open_capsule_in(path, c.password, kdf.fn());
    // Unlike the stepwise test, a single call covers reading and opening, so the derivation count
    // is checked after refusals too.
    if (!opened) {
      EXPECT_EQ(opened.error().display(), c.error);
    } else {
      EXPECT_EQ(opened->has_value(), c.has_capsule);
      EXPECT_EQ(c.error, "");
      if (*opened) {
        EXPECT_EQ((**opened).entries.size(), 1u);
      }
    }
    EXPECT_EQ(kdf.calls, c.kdf_calls);
  }
}

TEST(CapsuleStream, DamagedExecutableIsNotBuiltOn) {
  testing::TempDir dir;
  const fs::path exe = dir.path / "exe";
  // The same impossible length as in the stepwise test, here met by the one-pass seal.
  core::Bytes damaged(92, 0xff);
  std::copy(kCapsuleMagic.begin(), kCapsuleMagic.end(), damaged.end() - 16);
  ASSERT_TRUE(storage::write_file_atomically(exe, damaged));
  write_file(dir.path / "profile" / "a", "x");
  CountingKdf kdf;
  auto next = seal_profile_to_exe(dir.path / "profile", "pw", exe, kdf.fn());
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().display(), "capsule payload length exceeds file size");
  // The refusal must not leave a partly written program beside the executable.
  EXPECT_FALSE(fs::exists(exe_next_path(exe)));
}

}  // namespace
}  // namespace vovere::app
