/*
 * Signs one short text with keys from a signer helper and holds the verifier to success or to one
 * exact error text. A manifest is checked from memory and a package from disk, and most rules are
 * run through both ways in. Broken signatures are made by editing one line of a good signature
 * file, so that a single check can be blamed for each refusal. The last test trades keys and
 * signatures with the minisign program, which keeps the helper and the verifier from merely
 * agreeing with each other.
 */
#include "updates/signatures.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "base/base64.h"
#include "base/temp_folder.h"
#include "support/minisign_signer.h"
#include "updates/built_in.h"
#include "updates/minisign.h"

namespace ubo::updates {
namespace {

using testing::MinisignSigner;

const std::string data = "{\"schema\":1,\"version\":\"2026.12.1\"}";

class SignaturesTest : public testing::TempFolderTest {};

// The two forms differ in what is signed: the text's hash when prehashed is true, the text itself
// when it is false. The verifier is not told which one it gets and has to read that from the
// signature.
TEST_F(SignaturesTest, BothFormsVerify) {
  MinisignSigner signer;
  SignatureVerifier verifier(signer.public_key_base64());
  for (bool prehashed : {true, false}) {
    SCOPED_TRACE(prehashed);
    const auto sig = signer.signature_base64(data, prehashed);
    EXPECT_TRUE(verifier.verify_manifest_signature(data, sig).ok());
    // White space around the text, a line break at its end included, changes nothing.
    EXPECT_TRUE(verifier.verify_manifest_signature(data, " \n" + sig + "\r\n").ok());
    const auto package = dir_ / "package.zip";
    put(package, data);
    EXPECT_TRUE(verifier.verify_update_package(package, sig).ok());
  }
}

// A signature file with one piece changed, re-wrapped in base64.
std::string tamper(const std::string& file,
                   const std::function<void(std::string& line2, std::string& comment)>& edit) {
  // Splits at line breaks and keeps just the pieces that end in one, so a last line without a
  // break would be dropped. The file is put together again with a break after each line, which
  // leaves unedited lines byte for byte as they were.
  std::vector<std::string> lines;
  std::string rest = file;
  for (std::size_t at; (at = rest.find('\n')) != std::string::npos; rest.erase(0, at + 1))
    lines.push_back(rest.substr(0, at));
  // Index 1 is the base64 signature line and index 2 the trusted comment line, so the file must
  // have at least three lines. The global signature that follows is left alone and stops matching
  // once the comment is edited.
  edit(lines[1], lines[2]);
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return base::base64_encode(out);
}

TEST_F(SignaturesTest, EachFaultHasItsOwnText) {
  MinisignSigner signer;
  MinisignSigner other;
  SignatureVerifier verifier(signer.public_key_base64());
  const std::string file = signer.signature_file(data, true);
  struct Case {
    std::string name;
    std::string signature;
    std::string data;
    std::string error;
  };
  std::string flipped = data;
  // Turns the 'c' of "schema" (0x63) into 'b' (0x62): the length stays the same and one bit
  // differs.
  flipped[3] ^= 1;
  auto with_key_id_of_other = [&](std::string& line, std::string&) {
    // The decoded line holds two algorithm bytes, eight key id bytes and then the signature, hence
    // the offset of 2. The signature bytes stay those of the right key, so the refusal must come
    // from comparing ids.
    auto raw = *base::base64_decode(line);
    for (std::size_t i = 0; i < 8; ++i) raw[2 + i] = static_cast<char>(other.key_id()[i]);
    line = base::base64_encode(raw);
  };
  // The signature over the data still holds after this edit; what fails is the global signature,
  // which also covers the trusted comment.
  auto with_comment_changed = [](std::string&, std::string& comment) { comment += "x"; };
  auto with_algorithm = [](std::string& line, std::string&) {
    auto raw = *base::base64_decode(line);
    // Replaces the second of the two algorithm bytes and leaves the length right, so the line
    // still decodes and fails on the algorithm alone.
    raw[1] = 'X';
    line = base::base64_encode(raw);
  };
  // The numbers in the decoding errors are the byte's value and its place: '*' is 42 and stands at
  // offset 3 of "not*base64". "QUI" has three characters where base64 wants groups of four. The
  // texts for undecodable input come without the "signature verification failed" prefix, which is
  // kept for a well-formed signature that does not hold.
  const std::vector<Case> cases = {
      {"another key", other.signature_base64(data, true), data,
       "signature verification failed: The signature was created with a different key than the one "
       "provided"},
      {"key id changed", tamper(file, with_key_id_of_other), data,
       "signature verification failed: The signature was created with a different key than the one "
       "provided"},
      {"flipped byte", signer.signature_base64(data, false), flipped,
       "signature verification failed: The signature verification failed"},
      {"flipped byte, prehashed", base::base64_encode(file), flipped,
       "signature verification failed: The signature verification failed"},
      {"global signature", tamper(file, with_comment_changed), data,
       "signature verification failed: The signature verification failed"},
      {"bad base64", "not*base64", data, "Invalid symbol 42, offset 3."},
      {"bad padding", "QUI", data, "Invalid padding"},
      {"not utf-8", base::base64_encode("\xff\xfe"), data, "invalid utf-8 sequence at byte 0"},
      {"not a signature file", base::base64_encode("hello\n"), data,
       "Invalid encoding in minisign data"},
      {"other algorithm", tamper(file, with_algorithm), data, "Unexpected signature algorithm"},
  };
  // A wrong success stops the test here, because the error is read from the result on the next
  // line.
  for (const auto& c : cases) {
    auto result = verifier.verify_manifest_signature(c.data, c.signature);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
  }
}

TEST_F(SignaturesTest, TheKeyIsReadFirst) {
  // The same good signature goes in each time, so the error can only be about the key. '@' is byte
  // 64, and "AAAA" decodes to three bytes, far short of a key.
  MinisignSigner signer;
  const auto sig = signer.signature_base64(data, true);
  EXPECT_EQ(SignatureVerifier("@@@@").verify_manifest_signature(data, sig).error(),
            "Invalid symbol 64, offset 0.");
  EXPECT_EQ(SignatureVerifier(base::base64_encode("untrusted comment: k\nAAAA\n"))
                .verify_manifest_signature(data, sig)
                .error(),
            "Invalid encoding in minisign data");
  // A key of another algorithm.
  std::string key_line = base::base64_encode(std::string("Xd") + std::string(40, 'k'));
  // "Xd" plus 40 bytes gives 42, the right length for a key (2 algorithm, 8 id, 32 key bytes), so
  // the algorithm is what gets refused and not the encoding.
  EXPECT_EQ(SignatureVerifier(base::base64_encode("untrusted comment: k\n" + key_line + "\n"))
                .verify_manifest_signature(data, sig)
                .error(),
            "This signature algorithm is not supported by this implementation");
}

TEST_F(SignaturesTest, AMissingPackageGivesTheSystemsText) {
  MinisignSigner signer;
  SignatureVerifier verifier(signer.public_key_base64());
  auto result =
      verifier.verify_update_package(dir_ / "absent.zip", signer.signature_base64(data, true));
  ASSERT_FALSE(result.ok());
  // Errors 2 and 21 are ENOENT and EISDIR. The text comes without a signature prefix, so a package
  // that cannot be read is told apart from one whose signature is bad.
  EXPECT_EQ(result.error(), "No such file or directory (os error 2)");
  // A folder in its place.
  std::filesystem::create_directories(dir_ / "folder.zip");
  result = verifier.verify_update_package(dir_ / "folder.zip", signer.signature_base64(data, true));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Is a directory (os error 21)");
}

TEST_F(SignaturesTest, ASignatureNamingAnotherFileIsRefusedForThisOne) {
  MinisignSigner signer;
  SignatureVerifier verifier(signer.public_key_base64());
  const auto package = dir_ / "UBO_9.9.9.nsis.zip";
  put(package, data);
  auto signed_as = [&](std::string comment) {
    return base::base64_encode(signer.signature_file(data, true, comment));
  };
  struct Case {
    std::string comment, name, error;
  };
  // The name is taken from a tab-separated field that starts with "file:". In "a
  // file:UBO_1.3.0.nsis.zip" those letters stand inside another field, so that comment counts as
  // naming no file. An empty error here means the check must succeed.
  const std::vector<Case> cases = {
      {"timestamp:1700000000\tfile:UBO_1.3.0.nsis.zip\thashed", "UBO_9.9.9.nsis.zip",
       "signature verification failed: the signature is for UBO_1.3.0.nsis.zip"},
      {"file:UBO_1.3.0.nsis.zip", "UBO_9.9.9.nsis.zip",
       "signature verification failed: the signature is for UBO_1.3.0.nsis.zip"},
      {"timestamp:1700000000\tfile:UBO_9.9.9.nsis.zip\thashed", "UBO_9.9.9.nsis.zip", ""},
      // No file named: nothing to hold the name to.
      {"timestamp:1700000000", "UBO_9.9.9.nsis.zip", ""},
      {"a file:UBO_1.3.0.nsis.zip", "UBO_9.9.9.nsis.zip", ""},
      // No name asked for: any file.
      {"timestamp:1700000000\tfile:UBO_1.3.0.nsis.zip", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comment);
    const auto sig = signed_as(c.comment);
    // Both ways in must give the same answer for the same comment and name; the manifest check has
    // no path of its own to take a name from.
    for (const Status& got : {verifier.verify_update_package(package, sig, c.name),
                              verifier.verify_manifest_signature(data, sig, c.name)}) {
      if (c.error.empty())
        EXPECT_TRUE(got.ok()) << got.error();
      else
        EXPECT_EQ(got.error(), c.error);
    }
  }
  // A comment edited to name this file is caught by the signature over the comment first.
  const std::string edited =
      tamper(signer.signature_file(data, true, "timestamp:1\tfile:UBO_1.3.0.nsis.zip"),
             [](std::string&, std::string& comment) {
               // The edit gets the whole line, so the "trusted comment: " lead has to be written
               // out here, unlike in signed_as, which passes the bare comment.
               comment = "trusted comment: timestamp:1\tfile:UBO_9.9.9.nsis.zip";
             });
  EXPECT_EQ(verifier.verify_update_package(package, edited, "UBO_9.9.9.nsis.zip").error(),
            "signature verification failed: The signature verification failed");
  // A space does not end the name, since fields are parted by tabs. A comment without the field
  // gives no value at all, not an empty name.
  EXPECT_EQ(signed_file_name("timestamp:1\tfile:a b.zip"), "a b.zip");
  EXPECT_EQ(signed_file_name("timestamp:1"), std::nullopt);
}

TEST_F(SignaturesTest, TheBuiltInKeyIsAMinisignKey) {
  // 152 is a multiple of four, as padded base64 must be, and decodes to at most 114 bytes: the
  // text of a key file, comment line included.
  EXPECT_EQ(built_in_update_pubkey().size(), 152u);
  auto text = base::base64_decode(built_in_update_pubkey());
  ASSERT_TRUE(text.ok());
  EXPECT_TRUE(read_minisign_public_key(*text).ok());
  // A signature of the tests' key fails against it on the key id.
  MinisignSigner signer;
  EXPECT_EQ(
      verify_manifest_signature_for_testing(data, signer.signature_base64(data, true)).error(),
      "signature verification failed: The signature was created with a different key than "
      "the one provided");
}

// The real minisign tool: its key files and both of its signature forms.
TEST_F(SignaturesTest, TheMinisignToolsSignaturesVerify) {
  const auto pub = dir_ / "tool.pub";
  const auto sec = dir_ / "tool.key";
  const auto file = dir_ / "manifest.json";
  put(file, data);
  auto run = [](const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str());
  };
  // -W makes a secret key without a password; otherwise the tool would stop to ask for one, here
  // and at each signing.
  ASSERT_EQ(run("minisign -G -W -p " + pub.string() + " -s " + sec.string()), 0)
      << "minisign is installed by scripts/setup";
  SignatureVerifier verifier(base::base64_encode(slurp(pub)));
  MinisignSigner other;
  SignatureVerifier other_verifier(other.public_key_base64());
  // The tool prehashes by default and -l asks for the older form, so an empty form stands for
  // prehashed in the signer call below. The second round writes over the first one's files.
  for (std::string form : {"", "-l "}) {
    SCOPED_TRACE(form);
    const auto sig = dir_ / "manifest.json.minisig";
    ASSERT_EQ(run("minisign -S " + form + "-s " + sec.string() + " -m " + file.string() + " -x " +
                  sig.string()),
              0);
    const std::string signature = base::base64_encode(slurp(sig));
    EXPECT_TRUE(verifier.verify_manifest_signature(data, signature).ok());
    EXPECT_TRUE(verifier.verify_update_package(file, signature).ok());
    EXPECT_FALSE(verifier.verify_manifest_signature(data + " ", signature).ok());
    EXPECT_FALSE(other_verifier.verify_manifest_signature(data, signature).ok());
    // The tool names the signed file in its trusted comment.
    EXPECT_TRUE(verifier.verify_update_package(file, signature, "manifest.json").ok());
    EXPECT_EQ(verifier.verify_update_package(file, signature, "UBO_9.9.9.nsis.zip").error(),
              "signature verification failed: the signature is for manifest.json");
    // And the tool accepts the tests' own signatures of the same form.
    put(dir_ / "ours.minisig", other.signature_file(data, form.empty()));
    put(dir_ / "ours.pub", other.public_key_file());
    EXPECT_EQ(run("minisign -V -p " + (dir_ / "ours.pub").string() + " -m " + file.string() +
                  " -x " + (dir_ / "ours.minisig").string()),
              0);
  }
}

}  // namespace
}  // namespace ubo::updates
