// The FTP and e-mail executors: find the action's server, write the job file and start
// the helper script that does the transfer and answers with "ACTION: SERVER_RETURN".
#include "action_exec.h"

#include "action_jobs.h"
#include "action_paths.h"
#include "action_result.h"
#include "action_spawn.h"
#include "camera_log.h"
#include "str_format.h"

#include <cstdio>
#include <ctime>
#include <string>
#include <unistd.h>

namespace {

// Written into each job as SCK, the socket on which this daemon takes the script's SERVER_RETURN
// message.
constexpr const char *kOwnSocket = "/tmp/iaction.sck";

// The first server of `type` whose per-type index is `number`, by server id.
ServerEntry *find_server(int type, int number)
{
    // An action stores a number counted per server type, not a table id. With id 0 as FTP 0, id 1
    // as SMTP 0 and id 2 as FTP 1, a search for FTP number 1 returns id 2. Ids without an entry
    // are skipped.
    for (int id = 0; id < g_tables.server_count; ++id) {
        ServerEntry *server = evt_db_find_server(id);
        if (server != nullptr && server->type == type && server_param_index(server->param) == number)
            return server;
    }
    return nullptr;
}

// The format may use at most one int. A format without a conversion, such as the 00007 text,
// leaves the extra argument unused.
void fail(int e, int a, int type, const char *format, int value = 0)
{
    char text[128];
    std::snprintf(text, sizeof text, format, value);
    action_send_result(e, a, type, text);
}

// The files of a request's FilePath, checked to lie in the camera's folders. False (the
// action answered with 00008) when a FilePath was given that does not.
bool files_to_send(int e, int a, int type, const char *file_path, std::string &folder,
                   std::vector<std::string> &names)
{
    if (file_path == nullptr || file_path[0] == '\0')
        return true; // nothing to send: the job lists no file
    const std::string real = resolve_inside(file_path, {"/tmp", "/mnt"});
    if (real.empty()) {
        VLOG(kLogAlways, "FilePath %s is not a folder inside /tmp or /mnt\n", file_path);
        action_send_result(e, a, type, "Return=Fail,Desc=Fail;00008;no file to copy");
        return false;
    }
    // The job names the files by the path as the request wrote it, while the listing uses the
    // resolved one. A folder without regular files gives an empty list, and the job still starts.
    folder = file_path;
    names = regular_files_of(real);
    return true;
}

// Writes the job and starts the script; false (answered with 00006) when the job file
// cannot be made or a value cannot go into it.
bool start_job(int e, int a, int type, int server_type, const JobText &job, const char *script)
{
    // The name stays empty both for an invalid job and for a failed creation, so the one check
    // below answers both with 00006.
    std::string name;
    if (job.valid())
        name = action_job_create(action_create_server_filename(a, server_type, std::time(nullptr)), job.text());
    else
        VLOG(kLogAlways, "a value of the job holds a control character\n");
    if (name.empty()) {
        VLOG(0, "%s,create file error!\n", type == kActionFtp ? "action_alarmOut_ftpc" : "action_alarmOut_smtp");
        action_send_result(e, a, type, "Return=Fail,Desc=Fail;00006;local create file error");
        return false;
    }
    // Puts the job on record under its event and action numbers. A failed start discards it here;
    // otherwise action_handle_req_server_return does so when the script reports.
    action_job_remember(e, a, name);
    if (action_spawn_script(script, {name.c_str()}) < 0) {
        action_job_discard(e, a);
        action_send_result(e, a, type, "Return=Fail,Desc=Fail;00001;unknown fail");
        return false;
    }
    return true;
}

} // namespace

// True means only that the script has started; the outcome arrives later through
// action_handle_req_server_return. Before each false return a failure result has already been
// sent, so the caller has none to add.
bool action_alarmOut_ftpc(int e, int a, FtpActionParam &p, const char *file_path)
{
    // Keeps the request's path with the action, cut to the field's size. The checks and the job
    // below work from file_path itself.
    std::snprintf(p.file_path, sizeof p.file_path, "%s", file_path ? file_path : "");
    const ServerEntry *server = find_server(kServerFtp, p.server);
    if (server == nullptr) {
        VLOG(0, "%s,can't find ftp->Server=%d!\n", "action_alarmOut_ftpc", p.server);
        fail(e, a, kActionFtp, "Return=Fail,Desc=Fail;00005;can not find server;%d", p.server);
        return false;
    }
    // std::get throws when the variant holds another alternative, so a server entry's type and its
    // param must agree.
    const auto &ftp = std::get<FtpServerParam>(server->param);
    if (!ftp.enabled) {
        VLOG(0, "%s, ftp->Server is disabled(%d)!\n", "action_alarmOut_ftpc", ftp.index);
        fail(e, a, kActionFtp, "Return=Fail,Desc=Fail;00003;server is disable;%d", ftp.index);
        return false;
    }
    if (p.common.notify == 1) {
        VLOG(0, "%s,ftp can't set type S_NOTIFY! \n", "action_alarmOut_ftpc");
        fail(e, a, kActionFtp, "Return=Fail,Desc=Fail;00007;ftp can not be set NOTIFY type");
        return false;
    }
    std::string folder;
    std::vector<std::string> names;
    if (!files_to_send(e, a, kActionFtp, file_path, folder, names))
        return false;

    char path[1024];
    // The action's path is a pattern, expanded here with the current time and without event
    // variables.
    str_format(p.path, std::time(nullptr), nullptr, path, sizeof path);
    JobText job;
    job.quoted("host", ftp.address).quoted("port", std::to_string(ftp.port)).quoted("user", ftp.login);
    job.quoted("pass", ftp.password).quoted("mode", ftp.passive ? "PASV" : "PORT").quoted("path", path);
    // The list is one quoted value, so its opening and closing quotes are written by hand around
    // the entries. Without files the line reads uploadFiles="".
    job.raw("uploadFiles=\"");
    for (const std::string &name : names)
        job.entry(folder + "/" + name, ',', true);
    job.raw("\"\n");
    job.quoted("Eid", std::to_string(e)).quoted("Aid", std::to_string(a)).quoted("SCK", kOwnSocket);
    job.quoted("Desc", "Desc=ftp://" + std::string(ftp.address) + ":" + std::to_string(ftp.port));
    return start_job(e, a, kActionFtp, kServerFtp, job, "/etc/init.d/ftp.sh");
}

// Follows the same steps and the same return rule as the FTP executor, except that a notify action
// is accepted here and sends mail without attachments.
bool action_alarmOut_smtp(int e, int a, SmtpActionParam &p, const char *file_path)
{
    std::snprintf(p.file_path, sizeof p.file_path, "%s", file_path ? file_path : "");
    const ServerEntry *server = find_server(kServerSmtp, p.server);
    if (server == nullptr) {
        VLOG(0, "%s,can't find smtp->Server=%d!\n", "action_alarmOut_smtp", p.server);
        fail(e, a, kActionSmtp, "Return=Fail,Desc=Fail;00005;can not find server;%d", p.server);
        return false;
    }
    const auto &smtp = std::get<SmtpServerParam>(server->param);
    if (!smtp.enabled) {
        VLOG(0, "%s, mail->Server is disabled(%d)!\n", "action_alarmOut_smtp", smtp.index);
        fail(e, a, kActionSmtp, "Return=Fail,Desc=Fail;00003;server is disable;%d", smtp.index);
        return false;
    }
    std::string folder;
    std::vector<std::string> names;
    // For a notify action the files are neither checked nor listed, so names stays empty and the
    // attach line below has no entries.
    if (p.common.notify != 1 && !files_to_send(e, a, kActionSmtp, file_path, folder, names))
        return false;

    // These are file names, not the texts: event 3 and action 12 give /etc/event/E3_A12_sub.txt.
    // The fixed part takes 22 characters, which leaves 9 for the digits of both numbers before
    // snprintf cuts the name.
    char subject[32], body[32];
    std::snprintf(subject, sizeof subject, "/etc/event/E%d_A%d_%s.txt", e, a, "sub");
    std::snprintf(body, sizeof body, "/etc/event/E%d_A%d_%s.txt", e, a, "msg");
    VLOG(0, "Sub:%s\n", subject);
    VLOG(0, "Msg:%s\n", body);
    static const char *const kSecurity[] = {"none", "SSL", "TLS"};
    JobText job;
    job.raw("encoding=UTF-8\n").plain("from", smtp.from_email).plain("subject", subject).plain("message", body);
    // To, Cc and Bcc are merged into one recipients line in that order, and blank entries are
    // skipped.
    job.raw("recipients=");
    for (const RecipientList *list : {&p.to, &p.cc, &p.bcc})
        for (int i = 0; i < list->count; ++i)
            if (list->entries[i][0] != '\0')
                job.entry(list->entries[i], ',', false);
    job.raw("\nattach=");
    for (const std::string &name : names) {
        VLOG(0, "filename=%s/%s\n\n", folder.c_str(), name.c_str());
        job.entry(folder + "/" + name, ',', false);
    }
    job.raw("\n").plain("host", smtp.mail_server1).plain("port", std::to_string(smtp.port));
    job.plain("username", smtp.user_name).plain("password", smtp.password).raw("timeout=60\n");
    // A value outside 0 to 2 falls back to the first word instead of indexing past the table: 2
    // gives TLS, 3 gives none.
    job.plain("security", kSecurity[smtp.security >= 0 && smtp.security <= 2 ? smtp.security : 0]);
    job.plain("Eid", std::to_string(e)).plain("Aid", std::to_string(a)).plain("SCK", kOwnSocket);
    // Only the To entries go into the description, each ended by a semicolon: the entries a, blank
    // and b give Desc=a;b; as the text.
    std::string desc = "Desc=";
    for (int i = 0; i < p.to.count; ++i)
        if (p.to.entries[i][0] != '\0')
            desc += std::string(p.to.entries[i]) + ";";
    job.plain("Desc", desc);
    return start_job(e, a, kActionSmtp, kServerSmtp, job, "/etc/init.d/msmtp.sh");
}
