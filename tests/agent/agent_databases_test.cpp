// Database and server control against a real Firebird server of the test's own, which a
// test ServiceControl stops and starts as the service manager would.
#include <firebird/Interface.h>
#include <gtest/gtest.h>
#include <ibase.h>
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>

#include "agent/agent_support.h"
#include "agent/fixture_services.h"
#include "firebird/database.h"
#include "platform/network.h"
#include "support/firebird_server.h"
#include "support/net_wait.h"

namespace va {
namespace {

// A client program's wait for the SHUTDOWN event, through the client's object interface.
class ShutdownListener final
    : public Firebird::IEventCallbackImpl<ShutdownListener, Firebird::ThrowStatusWrapper> {
  public:
    // The constructor attaches as SYSDBA through a DPB built with the util interface, then queues
    // the event block. The first callback brings the current count, and queuing again with that
    // count makes the next callback fire only on a new post. So WaitForCalls(2) means the event
    // was actually posted.
    ShutdownListener(const std::string& dsn, const std::string& password)
        : master_(Firebird::fb_get_master_interface()), status_(master_->getStatus()) {
        Firebird::IXpbBuilder* dpb = master_->getUtilInterface()->getXpbBuilder(
            &status_, Firebird::IXpbBuilder::DPB, nullptr, 0);
        dpb->insertString(&status_, isc_dpb_user_name, "SYSDBA");
        dpb->insertString(&status_, isc_dpb_password, password.c_str());
        attachment_ = master_->getDispatcher()->attachDatabase(
            &status_, dsn.c_str(), dpb->getBufferLength(&status_), dpb->getBuffer(&status_));
        dpb->dispose();
        Queue(kBlock);
        WaitForCalls(1);  // the first call brings the current count
        Queue(last_);
    }
    // ThrowStatusWrapper turns errors into exceptions, and these are swallowed here because a
    // destructor must not throw. Events are cancelled before the attachment is detached.
    ~ShutdownListener() {
        try {
            if (events_) events_->cancel(&status_);
            attachment_->detach(&status_);
        } catch (...) {
        }
        status_.dispose();
    }
    // Reference counting does nothing here: the listener lives on the test's stack, not under
    // Firebird's control.
    void addRef() {}
    int release() { return 0; }
    // The callback runs on a client-library thread. It copies the counts and bumps calls_ under
    // the mutex, then wakes waiters.
    void eventCallbackFunction(unsigned length, const unsigned char* events) {
        std::lock_guard lock(mutex_);
        last_.assign(events, events + length);
        ++calls_;
        changed_.notify_all();
    }
    // True when the event was posted (a second call) within the timeout.
    bool WaitForCalls(int calls, std::chrono::seconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return calls_ >= calls; });
    }

  private:
    // Names the SHUTDOWN event with a zero count, so the first queue answers at once with the
    // current count.
    static inline const std::vector<unsigned char> kBlock = {1,   8,   'S', 'H', 'U', 'T', 'D',
                                                             'O', 'W', 'N', 0,   0,   0,   0};
    // Each queEvents yields one callback, so the earlier handle is released before a new one is
    // queued.
    void Queue(std::vector<unsigned char> block) {
        if (events_) events_->release();
        events_ = attachment_->queEvents(&status_, this, unsigned(block.size()), block.data());
    }
    Firebird::IMaster* master_;
    Firebird::ThrowStatusWrapper status_;
    Firebird::IAttachment* attachment_ = nullptr;
    Firebird::IEvents* events_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<unsigned char> last_;
    int calls_ = 0;
};

// Every test gets a fresh Firebird server, a service control over it, and an HTTP server that
// acknowledges every write with "|1|". The settle and retry times are shortened so the stop and
// start waits stay brief.
class AgentDatabases : public ::testing::Test {
  protected:
    void SetUp() override {
        server_ = test::FirebirdServer::Start();
        services_ = std::make_unique<test::FixtureServices>(*server_);
        http_ = test::HttpServer::Start();
        http_->SetReply("write", "|1|");
        h_ = std::make_unique<test::AgentHarness>(*http_, services_.get());
        h_->agent.firebird_settle = std::chrono::milliseconds(100);
        h_->agent.firebird_retry = std::chrono::milliseconds(500);
        h_->home.Settings().WriteString("Firebird", "Server", server_->Host());
        data_ = server_->MakeWritableDir("data");
        database_ = data_ / "DATA.GDB";
        // ShutDownProgram and EnableProgram drive the DB_STOP generator, and DbStop reads it back.
        // The obshta row supplies the GUN "4711".
        server_->CreateDatabase(database_,
                                "create table obshta (gun varchar(20));\n"
                                "insert into obshta values ('4711');\n"
                                "create generator DB_STOP;\n");
        // The database is registered under the harness home. The command is then decoded and
        // record 1 filled, and the tests address Databases[1].
        h_->home.Register("Vela Medics", data_.string(), "SYSDBA", server_->Password());
        ASSERT_EQ(h_->agent.DecodeVCommand("1,P_SIMP,P_DATA,UP_FULL,B_BACKUP_RESTORE;"), 1);
        ASSERT_EQ(h_->agent.FillDatabaseRecord(1), 1);
    }
    // gen_id with a step of 0 reads the generator without changing it. It uses its own connection,
    // independent of the agent's.
    std::string DbStop() {
        fb::Attachment db = fb::Attachment::Connect(server_->Dsn(database_),
                                                    fb::Login{"SYSDBA", server_->Password(), ""});
        fb::Transaction tra = db.StartTransaction();
        return db.Query(tra, "select gen_id(DB_STOP, 0) as v from rdb$database")[0].Text("V");
    }

    std::unique_ptr<test::FirebirdServer> server_;
    std::unique_ptr<test::FixtureServices> services_;
    std::unique_ptr<test::HttpServer> http_;
    std::unique_ptr<test::AgentHarness> h_;
    std::filesystem::path data_, database_;
};

TEST_F(AgentDatabases, TheGunIsReadAndTheClientProgramsAreBlockedAndReleased) {
    EXPECT_EQ(h_->agent.GetGUN(1), "4711");
    // The listener must be waiting before the shutdown, or the post would pass unseen.
    ShutdownListener client(server_->Dsn(database_), server_->Password());
    EXPECT_TRUE(h_->agent.ShutDownProgram(1));
    EXPECT_TRUE(client.WaitForCalls(2)) << "the client program heard no SHUTDOWN";
    EXPECT_EQ(h_->agent.Databases[1].ShutDown, 1);
    EXPECT_EQ(DbStop(), "1");
    EXPECT_TRUE(h_->agent.EnableProgram(1));
    EXPECT_EQ(h_->agent.Databases[1].ShutDown, 0);
    EXPECT_EQ(DbStop(), "0");

    // With a wrong password the shutdown fails and the flag stays 0. GetGUN then returns "" and
    // logs a warning.
    h_->agent.Databases[1].Pass = "wrong-Secret";
    EXPECT_FALSE(h_->agent.ShutDownProgram(1));
    EXPECT_EQ(h_->agent.Databases[1].ShutDown, 0);
    EXPECT_TRUE(h_->Logged("ERROR: Unable to connect to database:" + database_.string() + "."));
    EXPECT_EQ(h_->agent.GetGUN(1), "");
    EXPECT_TRUE(h_->Logged("WARNING: Unable to connect to database:"));
}

TEST_F(AgentDatabases, FirebirdIsProvenDownAndUpAndARefusedLoginIsNoProof) {
    EXPECT_TRUE(h_->agent.ShutDownFirebird(1));
    EXPECT_FALSE(test::Accepts(server_->Port()));
    EXPECT_TRUE(h_->Logged("Testing Firebird shut down: OK. (" + database_.string() + ")"));
    EXPECT_TRUE(h_->agent.StartFirebird(1));
    EXPECT_TRUE(h_->Logged("Testing Firebird start:Connection OK."));
    EXPECT_EQ(h_->agent.GetGUN(1), "4711");

    // A service manager that claims a stop while the server still answers: a wrong
    // password must not make the server look down.
    services_->liar = true;
    h_->agent.Databases[1].Pass = "wrong-Secret";
    EXPECT_FALSE(h_->agent.ShutDownFirebird(1));
    EXPECT_TRUE(h_->Logged("ERROR:Firebird test-> Firebird is still running."));
}

TEST_F(AgentDatabases, TheSafetyCopyIsWholeOwnedLikeTheOriginalAndOpens) {
    // A stale copy already sits at the target path, and the checks below require it to be fully
    // replaced.
    test::WriteFile(database_.string() + ".COPY", "an old copy");
    EXPECT_TRUE(h_->agent.CreateDBCopy(1));
    const std::string copy = database_.string() + ".COPY";
    EXPECT_EQ(h_->agent.Databases[1].CopyPath, copy);
    EXPECT_EQ(test::ReadFile(copy), test::ReadFile(database_));
    // The copy must match the original's owner, group and permission bits, and no ".part" file may
    // remain.
    struct stat a {
    }, b{};
    ASSERT_EQ(::stat(database_.c_str(), &a), 0);
    ASSERT_EQ(::stat(copy.c_str(), &b), 0);
    EXPECT_EQ(a.st_uid, b.st_uid);
    EXPECT_EQ(a.st_gid, b.st_gid);
    EXPECT_EQ(a.st_mode, b.st_mode);
    EXPECT_FALSE(std::filesystem::exists(copy + ".part"));
    EXPECT_TRUE(h_->Logged("COPY file created successfully:" + copy));
    // The copy must also open as a database, not just match byte for byte.
    fb::Attachment opened =
        fb::Attachment::Connect(server_->Dsn(copy), fb::Login{"SYSDBA", server_->Password(), ""});
    EXPECT_TRUE(opened.Connected());

    // A missing source file makes the copy fail and log an error.
    h_->agent.Databases[1].DataPath = (data_ / "NONE.GDB").string();
    EXPECT_FALSE(h_->agent.CreateDBCopy(1));
    EXPECT_TRUE(h_->Logged("ERROR:Database 1 not exists:"));
}

}  // namespace
}  // namespace va
