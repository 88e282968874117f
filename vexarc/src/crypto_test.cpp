// The encryption layer against an independent decryptor (Debian's python3-argon2 and
// python3-pycryptodome), and its authentication failures.
#include "testkit.hpp"
#include "redeflux/test_programs.hpp"

namespace vexarc {
namespace {
using namespace test;

// Reads the header at fixed offsets: three little-endian 32-bit Argon2 parameters at bytes 12 to
// 23, the salt at 24 to 39 and the nonce prefix at 40 to 58, with all 59 header bytes as
// associated data. It walks the length-prefixed chunks, treats the one reaching end of file as
// last, and prints each sealed length.
const char* kOracle = R"PY(
import sys, struct
from argon2.low_level import hash_secret_raw, Type
try:
    from Cryptodome.Cipher import ChaCha20_Poly1305
except ImportError:
    from Crypto.Cipher import ChaCha20_Poly1305
data = open(sys.argv[1], 'rb').read()
pw = sys.argv[2].encode()
assert data[:8] == b'\x89VEX\r\n\x1a\n' and data[9] & 1
m, t, lanes = struct.unpack('<III', data[12:24])
salt, prefix = data[24:40], data[40:59]
header = data[:59]
key = hash_secret_raw(pw, salt, time_cost=t, memory_cost=m, parallelism=lanes, hash_len=32, type=Type.ID, version=19)
pos, i, out, sizes = 59, 0, b'', []
while pos < len(data):
    n = struct.unpack('>I', data[pos:pos+4])[0]
    ct = data[pos+4:pos+4+n]
    pos += 4 + n
    last = pos == len(data)
    nonce = prefix + struct.pack('>I', i) + bytes([1 if last else 0])
    c = ChaCha20_Poly1305.new(key=key, nonce=nonce)
    c.update(header)
    out += c.decrypt_and_verify(ct[:-16], ct[-16:])
    sizes.append(n)
    i += 1
open(sys.argv[3], 'wb').write(out)
print(' '.join(map(str, sizes)))
)PY";

// The decryptor counts as available when both modules import with exit code 0.
bool have_oracle() {
  auto r = run({"/usr/bin/python3", "-c", "import argon2, Cryptodome"});
  return r.code == 0;
}

// Builds a mode-0 archive with the given password around plain; its first 59 bytes are the header
// used as associated data.
Bytes seal_fast(const Bytes& plain, const std::string& pw, Bytes* header_out = nullptr) {
  ArchiveSpec s;
  s.password = pw;
  s.mode = 0;
  Bytes a = build_archive(s, plain);
  if (header_out) header_out->assign(a.begin(), a.begin() + 59);
  return a;
}

TEST(Encryption, ChunkSizesMatchAnIndependentDecryptor) {
  VX_NEED(have_oracle(), "python3's argon2 and Cryptodome modules", "python3-argon2 python3-pycryptodome");
  struct Case {
    std::size_t n;
    std::string sizes;
  } cases[] = {{0, "16"}, {65536, "65552"}, {65537, "65552 17"}, {131072, "65552 65552"}};
  TempDir t;
  write_file(t / "oracle.py", std::string(kOracle));
  for (auto& c : cases) {
    // The seed follows the size, so each case uses different data.
    Bytes plain = pseudo_random(c.n, std::uint32_t(c.n + 3));
    write_file(t / "a.vex", seal_fast(plain, "correct horse"));
    auto r = run({"/usr/bin/python3", t / "oracle.py", t / "a.vex", "correct horse", t / "out"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, c.sizes + "\n") << c.n;
    EXPECT_EQ(read_file(t / "out"), plain) << c.n;
  }
}

TEST(Encryption, VexcliSealUsesTheWrittenParameters) {
  VX_NEED(have_oracle(), "python3's argon2 and Cryptodome modules", "python3-argon2 python3-pycryptodome");
  TempDir t;
  write_file(t / "oracle.py", std::string(kOracle));
  Bytes plain = text_like(70000);
  write_file(t / "in", plain);
  // The password comes from the environment and contains non-ASCII UTF-8 bytes, so both sides must
  // hash the same raw bytes.
  auto s = run({vexcli(), "seal", t / "in", t / "s.vex"}, "", {"VEXARC_PASSWORD=p\xC3\xA4ssword!"});
  ASSERT_EQ(s.code, 0) << s.err;
  Bytes sealed = read_file(t / "s.vex");
  // Bytes 12, 16 and 20 must hold the KdfParams defaults for memory, passes and lanes.
  EXPECT_EQ(get_u32(sealed.data() + 12), 65536u);
  EXPECT_EQ(get_u32(sealed.data() + 16), 3u);
  EXPECT_EQ(get_u32(sealed.data() + 20), 4u);
  auto r = run({"/usr/bin/python3", t / "oracle.py", t / "s.vex", "p\xC3\xA4ssword!", t / "out"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(read_file(t / "out"), plain);
  auto u = run({vexcli(), "unseal", t / "s.vex", t / "back"}, "", {"VEXARC_PASSWORD=p\xC3\xA4ssword!"});
  ASSERT_EQ(u.code, 0) << u.err;
  EXPECT_EQ(read_file(t / "back"), plain);
  // A wrong password gives exit code 1, the fixed message and no output file.
  auto bad = run({vexcli(), "unseal", t / "s.vex", t / "back2"}, "", {"VEXARC_PASSWORD=wrong password"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "Wrong password, or the archive is damaged / has been tampered with.\n");
  EXPECT_FALSE(exists(t / "back2"));
}

// Decrypts everything after the header with the fast test key.
IoResult<Bytes> decrypt(const Bytes& archive, const std::string& pw) {
  // Salt and prefix come from fast_kdf, not from the archive's header bytes, which serve only as
  // associated data.
  KdfParams k = fast_kdf();
  auto key = derive_archive_key(pw, k.salt.data(), k.m_cost, k.t_cost, k.lanes);
  Bytes header(archive.begin(), archive.begin() + 59);
  MemReader in(archive.data() + 59, archive.size() - 59);
  DecryptingReader d(in, *key, k.prefix, header);
  Bytes out;
  // The buffer is smaller than a chunk, so each chunk is drained over several read calls.
  std::uint8_t buf[5000];
  for (;;) {
    auto n = d.read(buf, sizeof buf);
    if (!n) return n.error();
    if (*n == 0) return out;
    out.insert(out.end(), buf, buf + *n);
  }
}

TEST(Encryption, DamageFailsAuthentication) {
  // 131077 bytes seal as chunks of 65552, 65552 and 21 (5 bytes plus the tag).
  Bytes plain = pseudo_random(131072 + 5);
  Bytes a = seal_fast(plain, "password1");
  auto ok = decrypt(a, "password1");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, plain);
  struct Case {
    std::string name;
    Bytes data;
    bool auth;
    std::string text;
  };
  std::vector<Case> cases;
  // Cut after the second chunk: the non-last chunk is opened as last.
  cases.push_back({"cut at chunk boundary", Bytes(a.begin(), a.begin() + 59 + 2 * (4 + 65552)), true, ""});
  // Changing any header byte changes the associated data of every chunk.
  Bytes flipped = a;
  flipped[10] ^= 1;  // the mode byte: the header is parsed, but it is the associated data
  cases.push_back({"header byte", flipped, true, ""});
  Bytes body = a;
  // Flips a ciphertext byte inside the first chunk, just past its 4-byte length.
  body[59 + 4 + 100] ^= 1;
  cases.push_back({"body byte", body, true, ""});
  Bytes small = a;
  // 15 is one below the tag size.
  set_be32(small.data() + 59, 15);
  cases.push_back({"chunk length 15", small, false, "invalid encrypted chunk size"});
  Bytes large = a;
  // 65553 is one above a full sealed chunk.
  set_be32(large.data() + 59, 65553);
  cases.push_back({"chunk length 65553", large, false, "invalid encrypted chunk size"});
  // Header only: the first length read gets no bytes before any chunk.
  cases.push_back({"empty", Bytes(a.begin(), a.begin() + 59), false, "encrypted stream is empty or truncated"});
  cases.push_back({"two length bytes", Bytes(a.begin(), a.begin() + 61), false, "truncated chunk header"});
  // A full length header followed by only 1000 bytes fails in read_exact.
  cases.push_back({"short chunk", Bytes(a.begin(), a.begin() + 59 + 4 + 1000), false, "failed to fill whole buffer"});
  for (auto& c : cases) {
    auto r = decrypt(c.data, "password1");
    ASSERT_FALSE(r) << c.name;
    // Structural errors carry their own text and must not be flagged as authentication failures.
    EXPECT_EQ(r.error().auth_failed, c.auth) << c.name;
    if (!c.auth) {
      EXPECT_EQ(r.error().text(), c.text) << c.name;
    }
  }
  // A wrong password derives a different key, so the first chunk fails authentication.
  auto wrong = decrypt(a, "password2");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().auth_failed);
}

TEST(Passwords, AcquisitionOrderAndNoPrompting) {
  ::unsetenv("VEXARC_PASSWORD");
  auto given = acquire_password("given", false);
  ASSERT_TRUE(given);
  EXPECT_EQ(*given, "given");
  ::setenv("VEXARC_PASSWORD", "", 1);
  // An empty variable counts as unset. With no given password and prompting off, the shared
  // message comes back.
  auto none = acquire_password("", false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, ErrorKind::Password);
  EXPECT_EQ(none.error().message,
            "This archive is encrypted and a password is required.\nUse -p<password> on the command line, or set the "
            "VEXARC_PASSWORD environment variable.");
  ::setenv("VEXARC_PASSWORD", "from env", 1);
  auto env = acquire_password("", false);
  ASSERT_TRUE(env);
  EXPECT_EQ(*env, "from env");
  ::unsetenv("VEXARC_PASSWORD");
}

TEST(Passwords, NoPromptNeverReadsStandardInput) {
  // An encrypted archive listed by a process whose standard input holds a password: the
  // application's openings (no prompting) fail at once; vexcli (prompting allowed) reads it.
  TempDir t;
  ArchiveSpec s;
  s.password = "stdin password";
  s.mode = 1;
  write_file(t / "a.vex", build_archive(s, std::vector<Entry>{{1, "f.txt", bytes("hello")}}));
  // The password reaches vexcli on standard input with CR LF, which must be stripped for it to
  // match.
  auto r = run({vexcli(), "list", t / "a.vex"}, "stdin password\r\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "file 5 f.txt\n");
  auto o = new_open_options(t / "a.vex");
  ::unsetenv("VEXARC_PASSWORD");
  auto opened = open_archive(o);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, ErrorKind::Password);
}

TEST(Passwords, LengthCountsCharacters) {
  // Eight two-byte UTF-8 sequences are 16 bytes but 8 characters, so they pass.
  EXPECT_TRUE(check_password_length("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"));
  // Seven such sequences are 14 bytes, still counted as 7 and rejected.
  auto seven = check_password_length("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9");
  ASSERT_FALSE(seven);
  EXPECT_EQ(seven.error().message, "Password too short: at least 8 characters are required.");
  EXPECT_EQ(seven.error().kind, ErrorKind::Password);
}

TEST(KeyDerivation, ParameterBounds) {
  // With 4 lanes, memory must be at least 32. 1048576 is the inclusive maximum, passes must be 1
  // to 64, and lanes at most 64.
  EXPECT_FALSE(validate_kdf_params(31, 3, 4));
  EXPECT_TRUE(validate_kdf_params(32, 3, 4));
  EXPECT_TRUE(validate_kdf_params(1048576, 1, 1));
  EXPECT_FALSE(validate_kdf_params(1048577, 1, 1));
  EXPECT_FALSE(validate_kdf_params(65536, 0, 4));
  EXPECT_FALSE(validate_kdf_params(65536, 65, 4));
  EXPECT_FALSE(validate_kdf_params(65536, 3, 65));
}

}  // namespace
}  // namespace vexarc
