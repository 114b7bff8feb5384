// The maker's signatures: with Updater/PublicKey set, only a download signed by the maker
// (NAME.sig beside it) replaces the cached one, and only a reply signed over the agent's
// own fresh nonce is obeyed. The maker's side is the real varchive-sign program.
#include <gtest/gtest.h>

#include "agent/agent_support.h"
#include "common/file_digest.h"
#include "common/update_signature.h"
#include "platform/files.h"
#include "support/child_process.h"

namespace va {
namespace {

using test::ReadFile;
using test::WriteFile;

// One HTTP server and one pair of keys serve every test of the suite. Keys come from the external
// signing program, so making them once per suite keeps runs short.
class AgentSignatures : public ::testing::Test {
  protected:
    // maker.pem's public key becomes public_, which SetUp stores as Updater/PublicKey. other.pem
    // is a second valid key, used only to make signatures the agent must refuse.
    static void SetUpTestSuite() {
        server_ = test::HttpServer::Start().release();
        keys_ = new test::TempDir;
        public_ = MakeKey(*keys_ / "maker.pem");
        MakeKey(*keys_ / "other.pem");
    }
    // Frees what SetUpTestSuite allocated. The static raw pointers outlive each test's fixture
    // object, so they are deleted here and not in a destructor.
    static void TearDownTestSuite() {
        delete server_;
        delete keys_;
    }
    // Resets state the shared server keeps between tests: the write reply is "|1|" and replies are
    // unsigned ("" tool and key) until a test asks for more. Then the maker's public key goes into
    // this test's settings, so every agent in the suite checks signatures.
    void SetUp() override {
        server_->SetReply("write", "|1|");
        server_->SignRepliesWith("", "");
        h_.home.Settings().WriteString("Updater", "PublicKey", public_);
    }
    // Runs keygen and returns the first line of its output as the public key text. A nonzero exit
    // throws, so the suite setup fails instead of the tests running with no key.
    static std::string MakeKey(const std::filesystem::path& file) {
        test::RunResult made = test::RunCommand({VARCHIVE_SIGN_PATH, "keygen", file.string()}, {});
        if (made.exit_code != 0) throw std::runtime_error("keygen failed: " + made.output);
        return made.output.substr(0, made.output.find('\n'));
    }
    // Runs the sign program on the file with the given key. ASSERT_EQ only returns from this
    // helper, so a failed signing still lets the caller's case go on to fail on its own checks.
    static void Sign(const std::filesystem::path& key, const std::filesystem::path& file) {
        test::RunResult r =
            test::RunCommand({VARCHIVE_SIGN_PATH, "sign", key.string(), file.string()}, {});
        ASSERT_EQ(r.exit_code, 0) << r.output;
    }
    // Puts content on the server under name, stamps it with noon_ and returns its download URL.
    // The fixed time is what lets a test make the cached copy older than the offered one.
    std::string Offer(const std::string& name, const std::string& content) {
        WriteFile(server_->Files() / name, content);
        SetFileModifiedTime(server_->Files() / name, noon_);
        return "http://" + server_->Host() + "/" + name;
    }

    static test::HttpServer* server_;
    static test::TempDir* keys_;
    static std::string public_;
    // Built for each test from the shared server, so every test gets a fresh installation,
    // settings and agent.
    test::AgentHarness h_{*server_};
    const DateTime noon_{2026, 12, 1, 12, 0, 0};
};

test::HttpServer* AgentSignatures::server_ = nullptr;
test::TempDir* AgentSignatures::keys_ = nullptr;
std::string AgentSignatures::public_;

TEST_F(AgentSignatures, OnlyADownloadTheMakerSignedReplacesTheCachedOne) {
    const std::string local = (h_.home / "VUpdates" / "updVHIS.exe").string();
    std::filesystem::create_directories(h_.home / "VUpdates");
    const std::string body = "#!/bin/sh\necho the maker's updater\n";
    // The progress reports' replies are the maker's too.
    server_->SignRepliesWith(VARCHIVE_SIGN_PATH, *keys_ / "maker.pem");
    // Every case starts from the same offered body and cached file. prepare then changes only the
    // signature, or in one case the body after signing, before the download is tried.
    struct Case {
        const char* what;
        std::function<void()> prepare;
        std::string refusal;  // "" when the download is taken
    } cases[] = {
        {"no signature", [&] { std::filesystem::remove(server_->Files() / "updVHIS.exe.sig"); },
         "it has no signature ("},
        {"signed by another key",
         [&] { Sign(*keys_ / "other.pem", server_->Files() / "updVHIS.exe"); },
         "its signature is not the maker's (Updater/PublicKey)"},
        {"a byte changed after signing",
         [&] {
             // The file is signed first, then one byte is changed and the file is stamped noon_
             // again. It still looks newer than the cached copy, but it no longer matches the
             // maker's signature.
             Sign(*keys_ / "maker.pem", server_->Files() / "updVHIS.exe");
             WriteFile(server_->Files() / "updVHIS.exe", "#!/bin/sh\necho the maker's updatez\n");
             SetFileModifiedTime(server_->Files() / "updVHIS.exe", noon_);
         },
         "its signature is not the maker's (Updater/PublicKey)"},
        {"signed by the maker",
         [&] { Sign(*keys_ / "maker.pem", server_->Files() / "updVHIS.exe"); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Offer rewrites the body each round, which undoes the change made in the third case. The
        // server's files persist across cases and tests, so the first case removes any .sig
        // explicitly.
        const std::string url = Offer("updVHIS.exe", body);
        WriteFile(local, "the working version");
        // One hour older than the offered file, so the age check alone would take the download and
        // only the signature decides.
        SetFileModifiedTime(local, noon_ - std::chrono::hours(1));
        c.prepare();
        const int result = h_.agent.CopyNewFile(1, url, local, true);
        if (c.refusal.empty()) {
            EXPECT_EQ(result, 2);
            EXPECT_EQ(ReadFile(local), body);
        } else {
            EXPECT_EQ(result, TDMAuto::kRefusedUnsigned);
            EXPECT_EQ(ReadFile(local), "the working version");
            EXPECT_TRUE(h_.Logged("ERROR:The download of " + url + " is refused: " + c.refusal))
                << ::testing::PrintToString(h_.Log());
        }
        // After each take or refusal the folder may hold only updVHIS.exe and updVHIS.ex. Any
        // other name left behind, such as a partial download or a signature, fails the case.
        for (const auto& entry : std::filesystem::directory_iterator(h_.home / "VUpdates")) {
            const std::string name = entry.path().filename().string();
            EXPECT_TRUE(name == "updVHIS.exe" || name == "updVHIS.ex") << name << " was left";
        }
    }
    // The first refusal raised the alarm, once.
    EXPECT_NE(h_.agent.TakeAlarm().find("is refused"), std::string::npos);
}

// Each case sets how the server signs its read reply. The agent must obey only a signature by the
// maker's key over the nonce it has just sent.
TEST_F(AgentSignatures, OnlyARepliesSignedOverTheAgentsOwnNonceAreObeyed) {
    server_->SetReply("read", "7,P_SIMP,P_DATA,UP_EXE_SQL,B_NO_BACKUP;|0|5");
    struct Case {
        const char* what;
        std::string tool, key, replayed_nonce;
        std::string refusal;  // "" when obeyed
    } cases[] = {
        {"unsigned", "", "", "", "it carries no signature"},
        {"signed by another key", VARCHIVE_SIGN_PATH, (*keys_ / "other.pem").string(), "",
         "its signature is not the maker's (Updater/PublicKey)"},
        {"an old reply replayed", VARCHIVE_SIGN_PATH, (*keys_ / "maker.pem").string(),
         "00112233445566778899aabbccddeeff",
         "its signature is not the maker's (Updater/PublicKey)"},
        {"signed over this request", VARCHIVE_SIGN_PATH, (*keys_ / "maker.pem").string(), "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A non-empty replayed_nonce makes the server sign with the maker's key over that fixed
        // value instead of the request's nonce. The signature is genuine but does not match this
        // request, so it gets the same refusal as a foreign key.
        server_->SignRepliesWith(c.tool, c.key, c.replayed_nonce);
        std::string vcommand;
        int idwork = 0;
        // On acceptance, the part of the reply before the first '|' becomes vcommand and the last
        // field becomes idwork, here 5. On refusal vcommand stays empty and the log quotes the
        // start of the reply.
        const int result = h_.agent.GetVCompCommand(12, "1", "", "", "", vcommand, idwork);
        if (c.refusal.empty()) {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(vcommand, "7,P_SIMP,P_DATA,UP_EXE_SQL,B_NO_BACKUP;");
            EXPECT_EQ(idwork, 5);
        } else {
            EXPECT_EQ(result, TDMAuto::kRefusedUnsigned);
            EXPECT_EQ(vcommand, "");
            EXPECT_TRUE(h_.Logged("ERROR:The central server's reply is refused: " + c.refusal +
                                  "; nothing of it is run. It began: 7,P_SIMP"));
        }
    }
    // Every request carried a fresh nonce.
    std::set<std::string> nonces;
    // Gathers the nonce field of every form the server has received, including forms from earlier
    // tests, since the server is shared. Four requests that each drew a new nonce give at least
    // four distinct values.
    for (const test::ReceivedForm& f : server_->Forms()) {
        for (const auto& [name, value] : f.fields) {
            if (name == "nonce") nonces.insert(value);
        }
    }
    EXPECT_GE(nonces.size(), 4u);
}

// The public key setting accepts base64 even with surrounding whitespace. Every rejected input
// gives the same reason text, including an empty string, a short base64 value and a private key
// PEM.
TEST(UpdateKeys, TheSettingTakesPemOrBase64AndNothingElse) {
    const KeyPair pair = NewKeyPair();
    std::string why;
    ASSERT_TRUE(UpdateKey::FromText(pair.public_base64, &why)) << why;
    const std::optional<UpdateKey> key = UpdateKey::FromText(" " + pair.public_base64 + "\n", &why);
    ASSERT_TRUE(key);
    const std::string signature = SignMessage(pair.private_pem, "message");
    EXPECT_TRUE(key->Verifies("message", signature));
    EXPECT_FALSE(key->Verifies("messagE", signature));
    // A signature that is not base64 makes Verifies return false rather than throw.
    EXPECT_FALSE(key->Verifies("message", "not base64!"));
    for (const std::string& bad :
         std::vector<std::string>{"", "AAAA", "not a key", pair.private_pem}) {
        EXPECT_FALSE(UpdateKey::FromText(bad, &why)) << bad;
        EXPECT_EQ(why, "it is no Ed25519 public key (PEM, or base64 of its 32 bytes)");
    }
}

}  // namespace
}  // namespace va
