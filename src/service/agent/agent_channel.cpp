// The command channel to the central server: the read call, the write call, the step
// report and the agent log.
#include "platform/network.h"
#include "platform/text.h"
#include "service/agent/central_server.h"
#include "service/agent/dm_auto.h"

namespace va {

namespace {

// A read or a report that has not ended by then has failed: a server that trickles its
// reply never holds the main thread, and with it the timers and the backups, for longer.
constexpr std::chrono::seconds kReplyDeadline(30);

// A status or work field as an integer; throws with the field in the message when it
// is none.
int ToInteger(const std::string& field) {
    std::optional<int> value = ParseConfigInteger(field);
    if (!value) throw std::runtime_error("'" + field + "' is not a valid integer value");
    return *value;
}

// Joins the parts with ';' but adds the separator only once the output is non-empty, so leading
// empty parts leave no trace: {"", "a", "b"} gives "a;b", while {"1", "", "2"} gives "1;;2" and a
// trailing empty part gives a trailing ';'.
std::string Joined(std::initializer_list<std::string> parts) {
    std::string out;
    for (const std::string& p : parts) out += (out.empty() ? "" : ";") + p;
    return out;
}

}  // namespace

// Returns the text before the first delimiter and removes that text and the delimiter from s. For
// example, "a|b|c" returns "a" and leaves "b|c". When the delimiter is absent, it returns all of s
// and empties it, so cutting again yields "".
std::string CutFromString(std::string& s, const std::string& delimiter) {
    std::size_t at = s.find(delimiter);
    if (at == std::string::npos) {
        // Moving out leaves s valid but unspecified, so the clear is what guarantees the caller
        // sees an empty string.
        std::string all = std::move(s);
        s.clear();
        return all;
    }
    std::string before = s.substr(0, at);
    s.erase(0, at + delimiter.size());
    return before;
}

// Takes the first three '|' fields as command, status and work, and drops anything after them.
// "CMD|5|12\r\n" gives "CMD", "5" and "12". A short or empty body leaves the missing fields empty,
// which the caller reads as an invalid status.
ReadReply SplitReadReply(std::string body) {
    if (body.size() > 2 && body.ends_with("\r\n")) body.resize(body.size() - 2);
    ReadReply reply;
    reply.vcommand = CutFromString(body, "|");
    reply.status = CutFromString(body, "|");
    reply.work = CutFromString(body, "|");
    return reply;
}

// Trims the trailing CRLF, then a three-byte prefix, then one leading '|', and returns the text up
// to the next '|'. A body with the prefix followed by "|7|ok\r\n" gives "7". The trimming is
// skipped entirely for bodies of two bytes or fewer.
std::string WriteReplyStatus(std::string body) {
    if (body.size() > 2) {
        if (body.ends_with("\r\n")) body.resize(body.size() - 2);
        if (body.starts_with("\xEF\xBB\xBF")) body.erase(0, 3);
        if (body.starts_with("|")) body.erase(0, 1);
    }
    return CutFromString(body, "|");
}

// Drops a trailing ":port" from Updater/Host, so "host:8443" is checked as "host". A host
// containing ']' is left whole, so "[::1]:443" keeps its colons. The result only says whether the
// name resolves, not whether the server answers.
bool TDMAuto::InternetConnected() const {
    std::string host = config_.Text("Updater", "Host");
    if (std::size_t colon = host.rfind(':');
        colon != std::string::npos && host.find(']') == std::string::npos) {
        host.erase(colon);
    }
    return HostResolves(host);
}

std::string TDMAuto::CaFile() const { return config_.Text("Updater", "CAFile"); }

// Signing is required exactly when Updater/PublicKey is non-empty. If the key text does not parse,
// key stays empty and FromText's account is left in problem.
TDMAuto::Signing TDMAuto::UpdateSigning() const {
    Signing s;
    const std::string text = config_.Text("Updater", "PublicKey");
    s.required = !text.empty();
    if (s.required) s.key = UpdateKey::FromText(text, &s.problem);
    return s;
}

// Checks run in order (key, then signature present, then verification). An empty return means the
// reply passed; any other return is the reason it is refused.
std::string TDMAuto::SignatureProblem(const Signing& signing, const std::string& message,
                                      const std::string& signature) {
    if (!signing.key) return "Updater/PublicKey is set but " + signing.problem;
    if (signature.empty()) return "it carries no signature";
    if (!signing.key->Verifies(message, signature))
        return "its signature is not the maker's (Updater/PublicKey)";
    return "";
}

void TDMAuto::RefuseUnsigned(const std::string& what, const std::string& why,
                             const std::string& first_bytes) {
    const std::string line = what + " is refused: " + why +
                             "; nothing of it is run. It began: " + first_bytes.substr(0, 80);
    AddToLog("ERROR:" + line);
    // std::exchange sets the flag and returns its old value, so alarm_ is written only on the
    // first refusal. It is written again only after a verified read reply clears the flag. Every
    // refusal is still logged.
    if (!std::exchange(refusal_raised_, true)) {
        alarm_ = "The update agent: " + ShownControlBytes(SingleLine(line)) + " See " +
                 paths_.AgentLog().string() + ".";
    }
}

std::string TDMAuto::ServerBase() {
    const std::string scheme = agent::CentralServerScheme(config_);
    // A bad scheme is only logged; the base is still built from the config and returned.
    if (scheme != "http" && scheme != "https") {
        AddToLog("ERROR: Updater/Scheme=" + config_.Text("Updater", "Scheme") +
                 " is neither http nor https; the central server is not asked.");
    }
    return agent::CentralServerBase(config_);
}

void TDMAuto::AddToLog(const std::string& text) {
    // What the central server sent reaches the log with its control bytes shown, never as
    // they are: a NUL or an escape sequence cannot hide or forge a line.
    va::AddToLog(agent_log_, ShownControlBytes(SingleLine(text)));
}

int TDMAuto::GetVCompCommand(int tipprog, const std::string& gun, const std::string& rcz,
                             const std::string& uin, const std::string& eik, std::string& vcommand,
                             int& idwork) {
    // Returns -1 when the host does not resolve, the post fails, the status is invalid or anything
    // throws. An unverified reply returns kRefusedUnsigned instead.
    vcommand.clear();
    int result = -1;
    try {
        std::string body;
        // With no connection, body stays empty, so the split below also yields an empty status and
        // the invalid-result line is logged as well.
        if (!InternetConnected()) {
            AddToLog("No internet connection to GetVCompCommand, GUN;РЦЗ;УИН;ЕИК:" + gun + ";" +
                     rcz + ";" + uin + ";" + eik);
        } else {
            AddToLog("Before idHTTP.Post params:TIPPROG:" + std::to_string(tipprog) +
                     ";GUN:" + gun + ";РЦЗ:" + rcz + ";УИН:" + uin + ";ЕИК:" + eik);
            // The read client is created once and reused across calls. The CA file is set again on
            // every call, so a changed Updater/CAFile applies to the next read.
            if (!read_client_) {
                AddToLog("Before create idHTTP.");
                read_client_ = std::make_unique<agent::HttpClient>(agent::HttpSettings{
                    std::chrono::seconds(40), std::chrono::seconds(40), "", kReplyDeadline});
            }
            read_client_->SetCaFile(CaFile());
            const Signing signing = UpdateSigning();
            std::vector<std::pair<std::string, std::string>> fields = {
                {"tipprog", std::to_string(tipprog)},
                {"gun", gun},
                {"rcz", rcz},
                {"uin", uin},
                {"eik", eik}};
            // The same nonce is sent as a form field and fed into SignedReplyMessage for the
            // signature check.
            const std::string nonce = signing.required ? NewNonce() : "";
            if (signing.required) fields.emplace_back("nonce", nonce);
            agent::HttpResult reply =
                read_client_->PostForm(ServerBase() + agent::kReadPath, fields);
            // The connection is closed after every read, whatever the outcome.
            read_client_->Disconnect();
            if (!reply.ok) {
                AddToLog("Exception on idHTTP.Post:" + reply.error);
            } else if (signing.required) {
                const std::string why = SignatureProblem(
                    signing, SignedReplyMessage(nonce, reply.body), reply.signature);
                if (!why.empty()) {
                    RefuseUnsigned("The central server's reply", why, reply.body);
                    return kRefusedUnsigned;
                }
                // Only a verified read reply clears the flag; LogToVComp never does.
                refusal_raised_ = false;
                body = reply.body;
            } else {
                body = reply.body;
            }
            AddToLog("After get result:" + body);
        }
        const ReadReply reply = SplitReadReply(std::move(body));
        // vcommand is set before the status is judged, so it may hold text even when -1 is
        // returned.
        vcommand = reply.vcommand;
        const std::string& status = reply.status;
        const std::string& work = reply.work;
        if (!status.empty() && status != "false") {
            // If status parses but work throws, result already holds the status value and idwork
            // is left unchanged when the exception is caught.
            result = ToInteger(status);
            idwork = ToInteger(work);
        } else {
            AddToLog("Invalid result on GetVCompCommand:" + status + ";GUN;РЦЗ;УИН;ЕИК:" + gun +
                     ";" + rcz + ";" + uin + ";" + eik + ";TIP:" + status +
                     ";VCOMMAND:" + vcommand + ";IDWORK:" + work);
        }
    } catch (const std::exception& e) {
        AddToLog(std::string("Exception on GetVCompCommand:") + e.what() + ";GUN:" + gun +
                 ";РЦЗ:" + rcz + ";УИН:" + uin + ";ЕИК:" + eik);
    }
    return result;
}

int TDMAuto::LogToVComp(const std::string& gun, int idcommand, int stage, int progress_in_stage,
                        int exit_code, const std::string& note, int idwork) {
    // values is built before the try so that every log line below, including the exception path,
    // can show the report.
    const std::string values =
        Joined({std::to_string(idcommand), std::to_string(stage), std::to_string(progress_in_stage),
                std::to_string(exit_code), note, gun, std::to_string(idwork)});
    try {
        std::string body;
        if (!InternetConnected()) {
            AddToLog(
                "No internet connection to LogToVComp, "
                "IDCOMMAND;STAGE;PROGRESS_IN_STAGE;EXIT_CODE;NOTE;GUN;IDMYWORK:" +
                values);
        } else {
            // Each report uses a fresh client whose CA file comes from its settings, unlike the
            // reused read client.
            agent::HttpClient client(agent::HttpSettings{
                std::chrono::seconds(40), std::chrono::seconds(40), CaFile(), kReplyDeadline});
            const Signing signing = UpdateSigning();
            std::vector<std::pair<std::string, std::string>> fields = {
                {"idcommand", std::to_string(idcommand)},
                {"stage", std::to_string(stage)},
                {"progress_in_stage", std::to_string(progress_in_stage)},
                {"exit_code", std::to_string(exit_code)},
                {"note", note},
                {"gun", gun},
                {"idmywork", std::to_string(idwork)}};
            const std::string nonce = signing.required ? NewNonce() : "";
            if (signing.required) fields.emplace_back("nonce", nonce);
            agent::HttpResult reply = client.PostForm(ServerBase() + agent::kWritePath, fields);
            // The signature is checked only on a successful post. A failed post leaves body empty,
            // which ends as the invalid-result log and -1; reply.error is not logged.
            if (reply.ok && signing.required) {
                const std::string why = SignatureProblem(
                    signing, SignedReplyMessage(nonce, reply.body), reply.signature);
                if (!why.empty()) {
                    RefuseUnsigned("The central server's reply to a report", why, reply.body);
                    return kRefusedUnsigned;
                }
            }
            if (reply.ok) body = reply.body;
        }
        const std::string status = WriteReplyStatus(std::move(body));
        // An empty or "false" status is invalid; a non-integer status throws and is caught, so
        // both end in -1.
        if (!status.empty() && status != "false") return ToInteger(status);
        AddToLog("Invalid result on LogToVComp:" + status +
                 ";IDCOMMAND;STAGE;PROGRESS_IN_STAGE;EXIT_CODE;NOTE;GUN;IDMYWORK:" + values);
    } catch (const std::exception& e) {
        AddToLog(
            "Exception on LogToVComp, "
            "IDCOMMAND;STAGE;PROGRESS_IN_STAGE;EXIT_CODE;NOTE;GUN;IDMYWORK:" +
            values + ";" + e.what());
    }
    return -1;
}

int TDMAuto::LogAndReturnStatus(const std::string& gun, int idcommand, int stage,
                                int progress_in_stage, int exit_code, const std::string& note) {
    // Records the stage and progress before sending, so they are kept even if the report fails.
    last_stage_ = stage;
    last_progress_ = progress_in_stage;
    // A note "Copy" at progress 40 logs as "Copy(40%)".
    AddToLog(note + "(" + std::to_string(progress_in_stage) + "%)");
    // Exit codes below 0 or at least 300 get an extra log line; the report is sent either way with
    // the member IDWork.
    if (exit_code < 0 || exit_code >= 300) AddToLog("EXIT with code:" + std::to_string(exit_code));
    return LogToVComp(gun, idcommand, stage, progress_in_stage, exit_code, note, IDWork);
}

}  // namespace va
