// The real plimond running event actions under a temporary camera root, with its real
// peers: the helper scripts against real FTP and SMTP servers, the GPIO daemon and event
// daemon stand-ins, and a korrel stand-in that answers recording requests.
#include "daemon_process.h"
#include "program_paths.h"
#include "socket_support.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testing_support::DaemonProcess;
using testing_support::unix_exchange;
using testing_support::read_file;
using testing_support::source_path;
using testing_support::TempDir;
using testing_support::wait_until;
using testing_support::write_file;
namespace fs = std::filesystem;

// A password holding every character the job files must escape.
constexpr const char *kPassword = "Pw\"$`\\s3cr3t";
// The part of kPassword without special characters. It reads the same whether a file holds the
// password raw or escaped, so one search finds both forms.
constexpr const char *kPasswordMark = "s3cr3t";

// Stands in for korrel: takes each "MEDIA: ACTION_OP" on "/tmp/korrel.sck" and answers
// "MEDIA: ACTION_RET" to the request's Socket item, naming the clip it recorded.
class KorrelStandIn {
public:
    // The socket is bound and listening before the constructor returns, so a plimond started
    // afterwards can connect at once. The thread starts last because run() uses the listener.
    explicit KorrelStandIn(std::string root) : root_(std::move(root))
    {
        const std::string path = root_ + "/tmp/korrel.sck";
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address is zeroed and the copy stops one byte short, so the path stays terminated.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address);
        listen(listener_, 8);
        thread_ = std::thread([this] { run(); });
    }
    // The order matters: the flag lets run() leave its loop, the join waits for that, and only
    // then is the listener closed, since run() polls it until the end. An idle thread notices the
    // flag within the 100 ms of its poll.
    ~KorrelStandIn()
    {
        stop_ = true;
        thread_.join();
        close(listener_);
    }
    // Returns a copy made under the lock, so the caller can go through it while run() adds more
    // requests.
    std::vector<std::string> requests() const
    {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    // Returns the text between "key=" and the next comma, or an empty string when the key is
    // absent. For the last item find() gives npos, and substr then takes everything up to the end:
    // Media in "Path=/rec,Media=Start" gives "Start".
    static std::string item(const std::string &text, const std::string &key)
    {
        const std::size_t at = text.find(key + "=");
        if (at == std::string::npos)
            return "";
        const std::size_t start = at + key.size() + 1;
        return text.substr(start, text.find(',', start) - start);
    }
    void run()
    {
        while (!stop_) {
            // The time limit is what lets the loop look at stop_ again when no request comes.
            pollfd p{listener_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            const int fd = accept(listener_, nullptr, nullptr);
            char text[1024] = {};
            pollfd r{fd, POLLIN, 0};
            // A client that connects but sends nothing holds the thread for at most 2 s and is
            // recorded as an empty request. The read leaves the last byte of the zeroed buffer
            // alone.
            const ssize_t n = poll(&r, 1, 2000) > 0 ? read(fd, text, sizeof text - 1) : 0;
            // Nothing is answered on this connection; the result travels over a new one to the
            // socket the request names.
            close(fd);
            const std::string request(text, n > 0 ? static_cast<std::size_t>(n) : 0);
            {
                // The request is stored before the answer goes out. Once a recording's result is
                // seen in the event log, requests() therefore already holds its request, and a
                // test can check it without waiting.
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
            }
            const std::string answer = "MEDIA: ACTION_RET Eid=" + item(request, "Eid") + ",Mid=" +
                                       item(request, "Mid") + ",Aid=" + item(request, "Aid") +
                                       ",Return=Success,Desc=/mnt/sd0/rec/clip.mp4";
            // The Socket item is a path as the camera sees it, so the root is put before it:
            // "/tmp/iaction.sck" becomes that file under the temporary root.
            unix_exchange(root_ + item(request, "Socket"), answer);
        }
    }
    std::string root_;
    int listener_ = -1;
    // Atomic because the destructor sets it while run() reads it in the other thread, outside the
    // mutex.
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

// The servers' part of the configuration: FTP 0 and e-mail 0 at the test's servers,
// FTP 1 disabled, FTP 2 where nothing listens, one object storage.
std::string servers_config(int ftp_port, int smtp_port, int closed_port)
{
    const std::string password = kPassword;
    // Prifix and index together form an entry's key: Prifix=F with index 0 gives
    // EventServers.FTP.F0. Address, port and login of the servers in use must match what the peers
    // accept, which is why the ports are passed in.
    return "EventServers.MaxCnt=8\n"
           "EventServers.FTP.Count=3\nEventServers.FTP.MaxCnt=3\nEventServers.FTP.Prifix=F\n"
           "EventServers.FTP.F0.Name=up\nEventServers.FTP.F0.Enabled=yes\nEventServers.FTP.F0.Address=127.0.0.1\n"
           "EventServers.FTP.F0.Port=" + std::to_string(ftp_port) + "\nEventServers.FTP.F0.Login=cam\n"
           "EventServers.FTP.F0.Password=" + password + "\nEventServers.FTP.F0.Passive=yes\n"
           "EventServers.FTP.F1.Name=off\nEventServers.FTP.F1.Enabled=no\n"
           "EventServers.FTP.F2.Name=gone\nEventServers.FTP.F2.Enabled=yes\nEventServers.FTP.F2.Address=127.0.0.1\n"
           "EventServers.FTP.F2.Port=" + std::to_string(closed_port) + "\nEventServers.FTP.F2.Login=cam\n"
           "EventServers.FTP.F2.Passive=no\n"
           "EventServers.SMTP.Count=1\nEventServers.SMTP.MaxCnt=1\nEventServers.SMTP.Prifix=M\n"
           "EventServers.SMTP.M0.Name=mail\nEventServers.SMTP.M0.Enabled=yes\n"
           "EventServers.SMTP.M0.FromEmail=camera@example.com\nEventServers.SMTP.M0.MailServer1=127.0.0.1\n"
           "EventServers.SMTP.M0.Port=" + std::to_string(smtp_port) + "\nEventServers.SMTP.M0.UserName=cam\n"
           "EventServers.SMTP.M0.Password=" + password + "\nEventServers.SMTP.M0.Security=none\n"
           "EventServers.OOS.Count=1\nEventServers.OOS.MaxCnt=1\nEventServers.OOS.Prifix=O\n"
           "EventServers.OOS.O0.Name=bucket\nEventServers.OOS.O0.Enabled=yes\n";
}

// Event 1: FTP, e-mail, SD copy and recording; event 2: alarm output 5 (4 inputs);
// event 3: actions that fail.
const char *kEvents =
    "IOPort.NbrOfInputs=4\nEvent.MaxCnt=4\nEvent.Prifix=E\n"
    "Media.M0.StreamProfile=1\nStreamProfile.S1.Name=main\n"
    "Event.E1.Enabled=yes\nEvent.E1.Name=Motion\nEvent.E1.Input=MD0\n"
    "Event.E1.Actions.A0.Protocol=FTP\nEvent.E1.Actions.A0.Type=F\nEvent.E1.Actions.A0.Server=0\n"
    "Event.E1.Actions.A0.Path=/up/%Y\n"
    "Event.E1.Actions.A1.Protocol=SMTP\nEvent.E1.Actions.A1.Type=F\nEvent.E1.Actions.A1.Server=0\n"
    "Event.E1.Actions.A1.EmailTo.Count=2\nEvent.E1.Actions.A1.EmailTo.E0=to1@example.com\n"
    "Event.E1.Actions.A1.EmailTo.E1=to2@example.com\nEvent.E1.Actions.A1.CCTo.Count=1\n"
    "Event.E1.Actions.A1.CCTo.E0=cc@example.com\nEvent.E1.Actions.A1.BCCTo.Count=1\n"
    "Event.E1.Actions.A1.BCCTo.E0=bcc@example.com\n"
    "Event.E1.Actions.A2.Protocol=SD\nEvent.E1.Actions.A2.Type=F\nEvent.E1.Actions.A2.Media=0\n"
    "Event.E1.Actions.A2.Path=/%E_%N/%P\n"
    "Event.E1.Actions.A3.Protocol=Media\nEvent.E1.Actions.A3.Media=0\nEvent.E1.Actions.A3.Storage0=0\n"
    "Event.E1.Actions.A3.Storage1=1\nEvent.E1.Actions.A3.Path=/rec\n"
    "Event.E2.Enabled=yes\nEvent.E2.Actions.A0.Protocol=HW\nEvent.E2.Actions.A0.Output=5\n"
    "Event.E2.Actions.A0.Duration=3\nEvent.E2.Actions.A0.Unit=s\n"
    "Event.E2.Actions.A1.Protocol=HW\nEvent.E2.Actions.A1.Output=99\nEvent.E2.Actions.A1.Duration=1\n"
    "Event.E2.Actions.A1.Unit=m\n"
    "Event.E2.Actions.A2.Protocol=Remote\nEvent.E2.Actions.A2.Server=0\n"
    "Event.E2.Actions.A3.Protocol=FTP\nEvent.E2.Actions.A3.Server=2\n"
    "Event.E3.Enabled=yes\n"
    "Event.E3.Actions.A0.Protocol=FTP\nEvent.E3.Actions.A0.Server=7\n"
    "Event.E3.Actions.A1.Protocol=FTP\nEvent.E3.Actions.A1.Server=1\n"
    "Event.E3.Actions.A2.Protocol=FTP\nEvent.E3.Actions.A2.Type=N\nEvent.E3.Actions.A2.Server=0\n"
    "Event.E3.Actions.A3.Protocol=SD\nEvent.E3.Actions.A3.Type=N\n"
    "Event.E0.Enabled=yes\nEvent.E0.Actions.A0.Protocol=SD\nEvent.E0.Actions.A0.Path=copy\n"
    "Event.E0.Actions.A1.Protocol=SMTP\nEvent.E0.Actions.A1.Server=0\n"
    "Event.E0.Actions.A1.EmailTo.Count=1\nEvent.E0.Actions.A1.EmailTo.E0=to1@example.com\n";

class Actions : public ::testing::Test {
protected:
    void SetUp() override
    {
        testing_support::make_camera_root(root.path());
        // Set before the peers start, because a process gets its environment when it is started.
        // The values equal the login and password in servers_config.
        setenv("PEER_USER", "cam", 1);
        setenv("PEER_PASSWORD", kPassword, 1);
        peers = std::make_unique<DaemonProcess>("/usr/bin/python3",
                                                std::vector<std::string>{source_path("testing/action_peers.py"),
                                                                         work.path()},
                                                root.path(), work.path() + "/peers.out");
        ASSERT_TRUE(peers->wait_output("READY")) << peers->output();
        const std::string out = peers->output();
        // The peers pick their own ports and report them in the READY line, so the configuration
        // can be written only after this. The wait above has made sure that the line is there.
        std::sscanf(out.c_str() + out.find("READY"), "READY ftp=%d smtp=%d", &ftp_port, &smtp_port);
        events = std::make_unique<DaemonProcess>(EVENT_DAEMON_PATH, std::vector<std::string>{}, root.path(),
                                                 work.path() + "/event.out");
        gpio = std::make_unique<DaemonProcess>(GPIO_DAEMON_PATH, std::vector<std::string>{}, root.path(),
                                               work.path() + "/gpio.out");
        // Both daemons must listen before plimond runs, as its results and alarm outputs go to
        // them.
        ASSERT_TRUE(events->wait_output("listening"));
        ASSERT_TRUE(gpio->wait_output("listening"));

        // Written before start_plimond, since plimond fills its tables from it at the start. The
        // free port belongs to FTP server 2, where a connection has to fail.
        write_file(root.file("/etc/device.conf"),
                   std::string(kEvents) + servers_config(ftp_port, smtp_port, testing_support::free_tcp_port()));
        // The file names carry the event and action they belong to: E1_A1 is the e-mail action of
        // event 1, with the subject in one file and the body in the other.
        write_file(root.file("/etc/event/E1_A1_sub.txt"), "Motion at the door\n");
        write_file(root.file("/etc/event/E1_A1_msg.txt"), "Someone walked past.\nTwo pictures attached.\n");
        // The length is given because the data holds a zero byte, at which a string built from the
        // bare literal would end. Zero, CR, LF and bytes above 0x7f would also show a transfer
        // that treats the file as text.
        write_file(root.file("/tmp/snap/one.jpg"), std::string("\xff\xd8\x00\r\n\x1a binary\xff\xd9", 14));
        // The blank in the name checks that it stays one argument on its way through the job files
        // and scripts.
        write_file(root.file("/tmp/snap/two words.txt"), "second file\n");
        fs::create_directories(root.path() + "/mnt/sd0");
    }

    // Waits until the tables are loaded; a request sent earlier might find no socket or no events.
    void start_plimond(std::vector<std::string> args = {})
    {
        plimond = std::make_unique<DaemonProcess>(PLIMOND_PATH, args, root.path(), work.path() + "/plimond.out");
        ASSERT_TRUE(plimond->wait_output("init db finish!")) << plimond->output();
    }

    std::string iaction() const { return root.path() + "/tmp/iaction.sck"; }
    void send(const std::string &text) { unix_exchange(iaction(), text); }
    // The extra items must bring their own leading comma, or be empty. By default both paths are
    // sent, whatever the action uses. The Socket item names the event daemon's socket, and the
    // tests read the results from that daemon's log.
    void start_action(int e, int a, const std::string &extra = ",FilePath=/tmp/snap,MountPath=/mnt/sd0")
    {
        send("ACTION: ACTION_OP Socket=/tmp/event.sck,Eid=" + std::to_string(e) + ",Mid=0,Aid=" +
             std::to_string(a) + ",Type=Start,Action=Start" + extra);
    }

    // Reads the whole log anew on each call, so a caller can poll it. Text after the last line end
    // counts as a line too, so a line may be seen half written.
    std::vector<std::string> event_lines() const
    {
        std::vector<std::string> lines;
        const std::string log = read_file(root.path() + "/var/log/event.log");
        for (std::size_t at = 0; at < log.size();) {
            const std::size_t end = log.find('\n', at);
            lines.push_back(log.substr(at, end - at));
            at = end == std::string::npos ? log.size() : end + 1;
        }
        return lines;
    }
    // The whole line has to match, so a half-written one or one with a longer Desc does not count.
    bool has_result(const std::string &line) const
    {
        for (const std::string &l : event_lines())
            if (l == line)
                return true;
        return false;
    }
    ::testing::AssertionResult wait_result(const std::string &line, std::chrono::milliseconds timeout = 60s) const
    {
        if (wait_until([&] { return has_result(line); }, timeout))
            return ::testing::AssertionSuccess();
        // On a time-out the failure text lists every line the event daemon logged, which shows
        // whether the result was missing or just different.
        std::string got;
        for (const std::string &l : event_lines())
            got += "\n  " + l;
        return ::testing::AssertionFailure() << "no result \"" << line << "\"; the event daemon got:" << got;
    }
    // Counts the lines that begin with the prefix. "ACTION: ACTION_RET " counts all results, and a
    // longer prefix those of one action.
    int count_results(const std::string &prefix) const
    {
        int n = 0;
        for (const std::string &l : event_lines())
            n += l.rfind(prefix, 0) == 0;
        return n;
    }

    // Files under tmp/ and var/ of the root that hold the password.
    std::vector<std::string> files_with_password() const
    {
        // Only tmp and var are searched: etc/device.conf holds the password by design. Sockets are
        // passed over as they are not regular files, and the iterator does not descend into linked
        // folders such as the tmp/link of a test below.
        std::vector<std::string> found;
        for (const char *folder : {"/tmp", "/var"})
            for (const auto &entry : fs::recursive_directory_iterator(root.path() + folder))
                if (entry.is_regular_file() && read_file(entry.path()).find(kPasswordMark) != std::string::npos)
                    found.push_back(entry.path());
        return found;
    }

    // Members are destroyed in reverse order, so the process objects go first, plimond before its
    // peers, and the folders they work in go last.
    TempDir root, work;
    int ftp_port = 0, smtp_port = 0;
    std::unique_ptr<DaemonProcess> peers, events, gpio, plimond;
};

TEST_F(Actions, AnEventsActionsRunEndToEnd)
{
    KorrelStandIn korrel(root.path());
    start_plimond();
    // The five actions are sent without waiting for one another, so their results may come in any
    // order; each wait below searches the whole log.
    for (int a = 0; a < 4; ++a)
        start_action(1, a);
    start_action(2, 0);

    const std::string ftp = "ftp://127.0.0.1:" + std::to_string(ftp_port);
    char year[8];
    const std::time_t now = std::time(nullptr);
    // Action 0 has the path /up/%Y, so its files are expected in a folder named after the current
    // year.
    std::strftime(year, sizeof year, "%Y", std::localtime(&now));
    EXPECT_TRUE(wait_result("ACTION: ACTION_RET Eid=1,Aid=0,Protocol=FTP,Return=Success,Desc=" + ftp));
    EXPECT_TRUE(wait_result(
        "ACTION: ACTION_RET Eid=1,Aid=1,Protocol=SMTP,Return=Success,Desc=to1@example.com;to2@example.com;"));
    // The path /%E_%N/%P becomes /Motion_1/main below the mount path: the event's name, its index,
    // and the name of the stream profile. That name is found through media 0, which uses profile
    // 1, called main.
    EXPECT_TRUE(wait_result("ACTION: ACTION_RET Eid=1,Aid=2,Protocol=SD,Return=Success,Desc=/mnt/sd0/Motion_1/main"));
    // This Desc is the one KorrelStandIn put in its answer; plimond passes it on under its own
    // head and adds the protocol.
    EXPECT_TRUE(wait_result(
        "ACTION: ACTION_RET Eid=1,Aid=3,Protocol=Media,Return=Success,Desc=/mnt/sd0/rec/clip.mp4"));
    EXPECT_TRUE(wait_result("ACTION: ACTION_RET Eid=2,Aid=0,Protocol=HW,Return=Success,Desc=Port=5"));

    // The files, byte for byte, on the FTP server and on the storage.
    for (const char *name : {"one.jpg", "two words.txt"}) {
        const std::string original = read_file(root.path() + "/tmp/snap/" + name);
        EXPECT_EQ(read_file(work.path() + "/ftp/up/" + year + "/" + name), original) << name;
        EXPECT_EQ(read_file(root.path() + "/mnt/sd0/Motion_1/main/" + name), original) << name;
    }
    // The mail: texts of the event's files, both files attached, every recipient in the
    // envelope, the To entries in the header and no BCC header.
    ASSERT_TRUE(wait_until([&] { return fs::exists(work.path() + "/mail/1.eml"); }));
    const std::string mail = read_file(work.path() + "/mail/1.eml");
    EXPECT_NE(mail.find("Subject: Motion at the door"), std::string::npos) << mail;
    EXPECT_NE(mail.find("Someone walked past."), std::string::npos);
    EXPECT_NE(mail.find("To: to1@example.com, to2@example.com"), std::string::npos);
    EXPECT_EQ(mail.find("Bcc"), std::string::npos);
    EXPECT_EQ(mail.find("bcc@example.com"), std::string::npos);
    EXPECT_NE(mail.find("filename=\"one.jpg\""), std::string::npos);
    EXPECT_NE(mail.find("filename=\"two words.txt\""), std::string::npos);
    // The envelope lists the sender and then the To, CC and BCC recipients in order. The BCC
    // address must appear here although the mail text must not show it.
    EXPECT_EQ(read_file(work.path() + "/mail/1.env"),
              "camera@example.com\nto1@example.com\nto2@example.com\ncc@example.com\nbcc@example.com\n");

    // The recording request as korrel reads it, and the alarm output at the GPIO daemon.
    ASSERT_EQ(korrel.requests().size(), 1u);
    // plimond names its own socket, not the requester's /tmp/event.sck, so the recording result
    // comes back to plimond first. StorageCount is the number of Storage items that follow, here
    // 2.
    EXPECT_EQ(korrel.requests()[0], "MEDIA: ACTION_OP Socket=/tmp/iaction.sck,Eid=1,Mid=0,Aid=3,StorageCount=2,"
                                    "Storage0=0,Storage1=1,Path=/rec,Media=Start");
    EXPECT_TRUE(wait_until([&] {
        return read_file(root.path() + "/var/log/gpio.log").find("GPIOM: GPIO_OP ,CMD=Set,Port=5,State=1,Duration=3") !=
               std::string::npos;
    })) << "the GPIO daemon logs the alarm output on its own time";
    // Four actions of event 1 and one of event 2 make five. A higher count would mean that an
    // action was answered twice or reported something before its result.
    EXPECT_EQ(count_results("ACTION: ACTION_RET "), 5);
    EXPECT_EQ(files_with_password(), std::vector<std::string>{}) << "job files are removed with their results";
}

// The items are appended to the request as they are, and the result is compared as a prefix. A row
// can therefore stop early, as the object storage one does after "Return=Fail,".
struct FailureCase {
    const char *name;
    int e, a;
    const char *items;
    const char *result;
};

TEST_F(Actions, FailuresAreAnsweredOnce)
{
    start_plimond();
    // The link lies under tmp but leads out of it, so a check of the path's text alone would let
    // it pass.
    fs::create_symlink("/etc", root.path() + "/tmp/link");
    fs::create_directories(root.path() + "/tmp/notmnt");
    const FailureCase cases[] = {
        {"unknown server", 3, 0, "", "Protocol=FTP,Return=Fail,Desc=Fail;00005;can not find server;7"},
        {"disabled server", 3, 1, "", "Protocol=FTP,Return=Fail,Desc=Fail;00003;server is disable;1"},
        {"notify-only FTP", 3, 2, ",FilePath=/tmp/snap", "Protocol=FTP,Return=Fail,Desc=Fail;00007;ftp can not be set NOTIFY type"},
        {"notify-only SD", 3, 3, ",FilePath=/tmp/snap", "Protocol=SD,Return=Fail,Desc=Fail;00009;storage can not be set NOTIFY type"},
        {"SD without FilePath", 0, 0, ",MountPath=/mnt/sd0", "Protocol=SD,Return=Fail,Desc=Fail;00008;no file to copy"},
        {"SD from outside", 0, 0, ",FilePath=/tmp/../etc,MountPath=/mnt/sd0", "Protocol=SD,Return=Fail,Desc=Fail;00008;no file to copy"},
        {"SD through a link", 0, 0, ",FilePath=/tmp/link,MountPath=/mnt/sd0", "Protocol=SD,Return=Fail,Desc=Fail;00008;no file to copy"},
        {"SD to outside", 0, 0, ",FilePath=/tmp/snap,MountPath=/tmp/notmnt", "Protocol=SD,Return=Fail,Desc=Fail;00001;unknown fail"},
        {"e-mail from outside", 0, 1, ",FilePath=/etc", "Protocol=SMTP,Return=Fail,Desc=Fail;00008;no file to copy"},
        {"GPIO refusal", 2, 1, "", "Protocol=HW,Return=Fail,Desc=Fail;00002;can not set up Port;99"},
        {"object storage", 2, 2, "", "Protocol=OOS,Return=Fail,"},
        {"script failure", 2, 3, ",FilePath=/tmp/snap", "Protocol=FTP,Return=Fail,Desc=Fail;00001;unknown fail"},
    };
    for (const FailureCase &c : cases) {
        const std::string line = "ACTION: ACTION_RET Eid=" + std::to_string(c.e) + ",Aid=" + std::to_string(c.a) +
                                 "," + c.result;
        // Three of the SD rows expect the very same line, so it is not enough that the line
        // exists. For them the count before is 0, 1 and 2, and each request has to add exactly
        // one.
        const int before = count_results(line);
        start_action(c.e, c.a, c.items);
        EXPECT_TRUE(wait_until([&] { return count_results(line) == before + 1; })) << c.name << ": " << line;
    }
    EXPECT_EQ(files_with_password(), std::vector<std::string>{});
    // The total catches what the loop cannot: a second answer that arrives after its row was done,
    // or a result that fits no row.
    EXPECT_EQ(count_results("ACTION: ACTION_RET "), static_cast<int>(std::size(cases)))
        << "no failed action waits for a result, so none reports Alive";
    // Action 0 of event 0 copies to "copy", so this folder would show that a refused copy had
    // already begun to write.
    EXPECT_EQ(fs::exists(root.path() + "/mnt/sd0/copy"), false);
}

TEST_F(Actions, ResultsFromOtherUsersAreRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    start_plimond();
    start_action(1, 3); // the recording waits: no korrel here
    // With the folders and the socket open to everybody, the file system no longer stops the other
    // user. A refusal then has to come from plimond itself.
    chmod(root.path().c_str(), 0755);
    chmod((root.path() + "/tmp").c_str(), 0777);
    chmod(iaction().c_str(), 0666);
    const std::string forged = "MEDIA: ACTION_RET Eid=1,Mid=0,Aid=3,Return=Success,Desc=/mnt/sd0/forged.mp4";
    // The function run as the other user returns 0 when the exchange brings no answer, so 0 here
    // means that plimond sent nothing back.
    EXPECT_EQ(testing_support::run_as_nobody([&] { return unix_exchange(iaction(), forged) == "" ? 0 : 1; }), 0);
    EXPECT_EQ(testing_support::run_as_nobody([&] {
                  return unix_exchange(iaction(), "ACTION: SERVER_RETURN Eid=1,Aid=3,Return=Success,Desc=x") == "" ? 0 : 1;
              }),
              0);
    ASSERT_TRUE(plimond->wait_output("refused, closed unread"));
    // The same kind of result, now from the test's own user. That it is accepted shows that the
    // recording was still waiting and that the forged messages neither ended the wait nor changed
    // it.
    send("MEDIA: ACTION_RET Eid=1,Mid=0,Aid=3,Return=Success,Desc=/mnt/sd0/real.mp4");
    EXPECT_TRUE(wait_result("ACTION: ACTION_RET Eid=1,Aid=3,Protocol=Media,Return=Success,Desc=/mnt/sd0/real.mp4"));
    EXPECT_EQ(count_results("ACTION: ACTION_RET "), 1);
}

TEST_F(Actions, AWaitEndsAtTheServiceTimeout)
{
    // The argument shortens the service time-out to 30 s, which leaves the 60 s wait below enough
    // room.
    start_plimond({"-t", "30"});
    start_action(1, 3); // no korrel: the recording waits
    EXPECT_TRUE(wait_result("ACTION: ACTION_RET Eid=1,Aid=3,Protocol=Media,Return=Fail,Desc=Fail;00010;service timeout",
                            60s));
    EXPECT_EQ(count_results("ACTION: ACTION_RET "), 1) << "no Alive before the time-out of 30 s";
}

TEST_F(Actions, ServerTests)
{
    start_plimond();
    auto status = [&](const char *kind) { return unix_exchange(iaction(), std::string("ACTION: GET_SERVER_TEST_STATUS Get=") + kind); };
    // A status answer has a fixed size of 128 bytes filled up with zeros: 7 characters and 121
    // zeros for "no test", and the same for "Success". Other checks compare only the start of the
    // text.
    const std::string no_test = "no test" + std::string(121, '\0');
    EXPECT_EQ(status("FTP"), no_test);

    // The password comes last so that each request can append its own. kPassword holds no comma,
    // which would end the item early.
    const std::string ftp = "ACTION: SERVER_TEST Test=FTP,Address=127.0.0.1,Port=" + std::to_string(ftp_port) +
                            ",Login=cam,Passive=yes,Path=/check,Password=";
    send(ftp + "wrong");
    EXPECT_TRUE(wait_until([&] { return status("FTP").rfind("Fail", 0) == 0; })) << status("FTP");
    send(ftp + kPassword);
    // The status still says Fail from the first test until this one ends, so waiting for Success
    // cannot be satisfied by the old result.
    EXPECT_TRUE(wait_until([&] { return status("FTP").rfind("Success", 0) == 0; })) << status("FTP");
    EXPECT_TRUE(fs::exists(work.path() + "/ftp/check/test.txt"));
    EXPECT_EQ(status("FTP"), "Success" + std::string(121, '\0'));

    // The quotes and backslashes have to reach the mail unchanged, through the job file and the
    // script.
    send("ACTION: SERVER_TEST Test=SMTP,FromEmail=camera@example.com,Subject=Say \"hi\" \\o/,"
         "Message=A \"test\" mail,EmailTo=to1@example.com,MailServer1=127.0.0.1,Port=" +
         std::to_string(smtp_port) + ",UserName=cam,Security=none,Password=" + kPassword);
    EXPECT_TRUE(wait_until([&] { return status("SMTP").rfind("Success", 0) == 0; })) << status("SMTP");
    ASSERT_TRUE(wait_until([&] { return fs::exists(work.path() + "/mail/1.eml"); }));
    const std::string mail = read_file(work.path() + "/mail/1.eml");
    EXPECT_NE(mail.find("Subject: Say \"hi\" \\o/"), std::string::npos) << mail;
    EXPECT_NE(mail.find("A \"test\" mail"), std::string::npos) << mail;

    // The status was Success before, so Fail can come only from this request.
    send("ACTION: SERVER_TEST Test=SMTP,Subject=a\rb");
    EXPECT_TRUE(wait_until([&] { return status("SMTP").rfind("Fail", 0) == 0; })) << "a control character refuses the test";
    // Each kind keeps its own status: the FTP and SMTP tests have left the one for CIFS as it was.
    EXPECT_EQ(status("CIFS"), no_test);
    EXPECT_EQ(files_with_password(), std::vector<std::string>{});
}

TEST_F(Actions, ShareTestAgainstSmbd)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a private network namespace";
    // smbd takes the fixed port 445: it runs with plimond in a network namespace of their own.
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    ASSERT_EQ(std::system("ip link set lo up"), 0);
    // Replaces the "cam" of SetUp for the share's peer only, and so has to come before that
    // process starts. The password set in SetUp stays in force.
    setenv("PEER_USER", "root", 1);
    DaemonProcess smbd("/usr/bin/python3", {source_path("testing/smb_peer.py"), work.path() + "/smb"}, root.path(),
                       work.path() + "/smb.out");
    ASSERT_TRUE(smbd.wait_output("READY", 30s)) << smbd.output();
    start_plimond();
    auto status = [&] { return unix_exchange(iaction(), "ACTION: GET_SERVER_TEST_STATUS Get=CIFS"); };
    const std::string test = "ACTION: SERVER_TEST Test=CIFS,IPAddress=127.0.0.1,UserName=root,Path=/share,"
                             "Workgroup=TESTGROUP,Password=";
    // The wrong password goes first, so that Success below proves a change of state and shows that
    // the share really checks the login.
    send(test + "wrong");
    EXPECT_TRUE(wait_until([&] { return status().rfind("Fail", 0) == 0; }, 30s)) << status();
    send(test + kPassword);
    EXPECT_TRUE(wait_until([&] { return status().rfind("Success", 0) == 0; }, 30s)) << status();
    EXPECT_EQ(files_with_password(), std::vector<std::string>{});
}

} // namespace
