// A stand-in VexaSDK.dll for the control's tests: the same exports at the same ordinals,
// each writing its call and arguments as one JSON line to the file named by VEXASDK_LOG.
// Lines a test appends to the file named by VEXASDK_CONTROL fire the callbacks from a
// worker thread, as the library's own threads would:
//   status CODE          the status callback of every handle
//   record KIND STATE    the record callback of every handle, STATE as the int data
// VexaSDK_StartVideo reports status 6 (video on) before it returns, as the library does.
#include "VexaSDK.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace {

std::mutex g_lock; // the log file and the callback table
// Starts at 1, so the first handle given out differs from zero.
std::atomic<SDK_HANDLE> g_next_handle{1};
std::atomic<int> g_init_count{0};
// A pointer, because destroying a std::thread that is still joinable ends the process through
// std::terminate.
std::thread *g_reader = nullptr; // left running when a process ends without VexaSDK_Exit
std::atomic<bool> g_reader_stop{false};

// The function is kept untyped; the callback type in the table's key decides which signature it is
// cast back to before a call.
struct Callback {
    void *function;
    void *user;
};
// Keyed by handle and callback type, so registering the same pair again replaces the earlier
// entry.
std::map<std::pair<SDK_HANDLE, int>, Callback> g_callbacks;

std::string environment(const char *name)
{
    char value[1024] = {};
    const DWORD length = GetEnvironmentVariableA(name, value, sizeof value);
    // On success the call returns the length without the terminator, but for a value that does not
    // fit it returns the size needed, terminator included. A value of 1024 characters returns 1025
    // and so yields an empty string, as an unset variable does.
    return length > 0 && length < sizeof value ? std::string(value, length) : std::string();
}

void append_json_text(std::string &out, const std::string &text)
{
    out += '"';
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

// Fractions as "0.500,0.250,...": rectangles compare as text in a scenario.
std::string fractions(const double *values, int count)
{
    std::string text;
    char item[32];
    for (int i = 0; i < count; ++i) {
        // The comma belongs to the second and later items, so the text has none at either end.
        std::snprintf(item, sizeof item, i ? ",%.3f" : "%.3f", values[i]);
        text += item;
    }
    return text;
}

// Builds one JSON object in text_, its fields in the order the methods are called. Nothing reaches
// the log until write() is called, and the destructor does not do it.
class LogLine {
  public:
    explicit LogLine(const char *call)
    {
        // The object is left open here; write() adds the closing brace, so fields can be appended
        // until then.
        text_ = "{\"call\":";
        append_json_text(text_, call);
    }
    // key() returns text_ itself, so the value lands straight after the colon. The other value
    // methods work the same way.
    void number(const char *name, long long value) { key(name) += std::to_string(value); }
    void real(const char *name, double value)
    {
        char text[32];
        // Six significant digits: 0.123456789 is logged as 0.123457.
        std::snprintf(text, sizeof text, "%.6g", value);
        key(name) += text;
    }
    void flag(const char *name, bool value) { key(name) += value ? "true" : "false"; }
    // A null pointer is logged as an empty string, so the log does not tell the two apart.
    void text(const char *name, const char *value) { append_json_text(key(name), value ? value : ""); }
    void wide(const char *name, const wchar_t *value)
    {
        std::string narrow;
        // Characters outside ASCII become a question mark, one for each UTF-16 unit, so a
        // character stored as a surrogate pair gives two. The length of the text in units
        // therefore survives in the log.
        for (const wchar_t *c = value; c && *c; ++c)
            narrow += *c < 0x80 ? static_cast<char>(*c) : '?';
        append_json_text(key(name), narrow);
    }
    void bytes(const char *name, const void *data, size_t size)
    {
        std::string hex;
        const auto *p = static_cast<const unsigned char *>(data);
        for (size_t i = 0; i < size; ++i) {
            char pair[3];
            // Two lowercase digits per byte, leading zero kept: the bytes 1 and 255 give "01ff".
            // Callers pass the size of a whole structure, so the text follows its layout in
            // memory.
            std::snprintf(pair, sizeof pair, "%02x", p[i]);
            hex += pair;
        }
        append_json_text(key(name), hex);
    }
    void network(const SDK_NetworkInfo &network)
    {
        text("host", network.host);
        number("rtspPort", network.rtspPort);
        number("httpPort", network.httpPort);
        text("user", network.user);
        text("password", network.password);
        number("passwordIsHA1", network.passwordIsHA1);
        number("transport", network.transport);
        number("multicast", network.multicast);
        text("streamPath", network.streamPath);
    }
    void write()
    {
        // Without VEXASDK_LOG the call is dropped silently and the stub still returns its normal
        // result.
        const std::string path = environment("VEXASDK_LOG");
        if (path.empty())
            return;
        // Keeps lines from different threads whole. The mutex is not recursive, so write() must
        // not be called by code that already holds g_lock.
        std::lock_guard<std::mutex> hold(g_lock);
        // Opened and closed for each line, so a test can read finished lines while the process
        // runs. Binary mode keeps the line end a single newline.
        if (FILE *file = std::fopen(path.c_str(), "ab")) {
            std::fprintf(file, "%s}\n", text_.c_str());
            std::fclose(file);
        }
    }

  private:
    // The leading comma is right for the first field too, since the constructor has already
    // written "call".
    std::string &key(const char *name)
    {
        text_ += ',';
        append_json_text(text_, name);
        text_ += ':';
        return text_;
    }
    std::string text_;
};

// One argument of a stub's log line, by its type. Windows are logged as there or not,
// device contexts not at all.
void log_argument(LogLine &line, const char *name, int value) { line.number(name, value); }
// The overload is picked from the parameter type written in LOGGED, so a stub with a new argument
// type needs an overload here before it compiles.
void log_argument(LogLine &line, const char *name, double value) { line.real(name, value); }
void log_argument(LogLine &line, const char *name, const char *value) { line.text(name, value); }
void log_argument(LogLine &line, const char *name, const wchar_t *value) { line.wide(name, value); }
// The handle's value changes from run to run, so only its presence can be compared.
void log_argument(LogLine &line, const char *name, HWND value) { line.flag(name, value != nullptr); }
// Writes no key either, but has to exist for VexaSDK_DrawDC to compile.
void log_argument(LogLine &, const char *, HDC) {}

SDK_HANDLE next_handle()
{
    // The atomic increment returns the old value, so two threads creating handles at once get
    // different numbers.
    return g_next_handle++;
}

void remember_callback(SDK_HANDLE handle, int type, void *function, void *user)
{
    std::lock_guard<std::mutex> hold(g_lock);
    g_callbacks[{handle, type}] = {function, user};
}

void forget_callbacks(SDK_HANDLE handle)
{
    std::lock_guard<std::mutex> hold(g_lock);
    // erase() returns the following entry; stepping on from the erased iterator would be
    // undefined.
    for (auto it = g_callbacks.begin(); it != g_callbacks.end();)
        it = it->first.first == handle ? g_callbacks.erase(it) : std::next(it);
}

// The library reports video on from inside VexaSDK_StartVideo, on the caller's thread.
void report_video_on(SDK_HANDLE handle)
{
    // The entry is copied under the lock and called after its release. The callback may call back
    // into these exports, whose log lines take g_lock, and would deadlock if it were still held
    // here.
    Callback callback{};
    {
        std::lock_guard<std::mutex> hold(g_lock);
        const auto it = g_callbacks.find({handle, SDK_CB_STATUS});
        if (it == g_callbacks.end())
            return;
        callback = it->second;
    }
    reinterpret_cast<SDK_StatusCallback>(callback.function)(SDK_STATUS_VIDEO_ON, callback.user);
}

void fire(const std::string &command)
{
    int code = 0, kind = 0, state = 0;
    std::map<std::pair<SDK_HANDLE, int>, Callback> callbacks;
    {
        std::lock_guard<std::mutex> hold(g_lock);
        // The whole table is copied for the same reason, and so that a callback may register or
        // forget callbacks without disturbing the loops below.
        callbacks = g_callbacks;
    }
    // "status 6" gives code 6 to the status callbacks, and "record 1 0" gives kind 1 and state 0
    // to the record callbacks. A carriage return at the end does no harm, as %d stops before it,
    // and a line that matches neither form is ignored.
    if (std::sscanf(command.c_str(), "status %d", &code) == 1) {
        for (const auto &[key, callback] : callbacks) {
            if (key.second == SDK_CB_STATUS)
                reinterpret_cast<SDK_StatusCallback>(callback.function)(code, callback.user);
        }
    } else if (std::sscanf(command.c_str(), "record %d %d", &kind, &state) == 2) {
        for (const auto &[key, callback] : callbacks) {
            // The state travels as a pointer to a local variable, so it is valid for the length of
            // the call and a callback must copy what it wants to keep.
            if (key.second == SDK_CB_RECORD)
                reinterpret_cast<SDK_RecordCallback>(callback.function)(kind, &state, callback.user);
        }
    }
}

// Reads the control file's new complete lines every 20 ms and carries them out.
void read_control_file()
{
    // Read once when the thread starts, so VEXASDK_CONTROL must be set before the first
    // VexaSDK_Init.
    const std::string path = environment("VEXASDK_CONTROL");
    // Bytes already read. It is local to the thread, so a reader started again after the last
    // VexaSDK_Exit begins at the top of the file.
    long offset = 0;
    // Holds a line whose end has not arrived: after "status 6", a newline and "rec", the first
    // command fires and "rec" waits for its rest.
    std::string pending;
    while (!g_reader_stop) {
        // Opened afresh in each round, so the test may create the file late and append to it
        // between rounds. Binary mode makes offset count the file's real bytes. With no path set,
        // the thread just idles.
        if (FILE *file = path.empty() ? nullptr : std::fopen(path.c_str(), "rb")) {
            std::fseek(file, offset, SEEK_SET);
            char buffer[256];
            size_t got;
            while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
                pending.append(buffer, got);
                offset += static_cast<long>(got);
            }
            std::fclose(file);
            size_t end;
            while ((end = pending.find('\n')) != std::string::npos) {
                fire(pending.substr(0, end));
                pending.erase(0, end + 1);
            }
        }
        Sleep(20);
    }
}

void start_control_reader()
{
    // Only the call that raises the count from zero starts a thread; further VexaSDK_Init calls
    // are merely counted.
    if (g_init_count++ == 0) {
        // Cleared before the thread exists; left true from an earlier stop, it would end the new
        // reader at once.
        g_reader_stop = false;
        g_reader = new std::thread(read_control_file);
    }
}

void stop_control_reader()
{
    // After two VexaSDK_Init calls the first VexaSDK_Exit leaves the reader running and the second
    // stops it. The test for a positive count comes first, so a surplus VexaSDK_Exit does not push
    // it below zero.
    if (g_init_count > 0 && --g_init_count == 0 && g_reader) {
        g_reader_stop = true;
        // Waits for a callback in progress, so once this returns the reader fires no more. It must
        // not be reached from a callback the reader fired, because a thread cannot join itself.
        g_reader->join();
        delete g_reader;
        g_reader = nullptr;
    }
}

} // namespace

// Most stubs have one shape: the call, the handle and its arguments logged by name, a fixed
// result. LOGGED(type, name, result, (type, argument)...) and LOGGED_VOID(name, (type,
// argument)...) write such a stub; the others are written out below.
#define STUB_DECLARE(type, name) type name
// Relies on the LogLine called line in the body that LOGGED writes; #name makes the parameter's
// name the JSON key.
#define STUB_LOG_ONE(type, name) log_argument(line, #name, name);
// The pair brings its own parentheses, so writing it after STUB_DECLARE forms a macro call: (int,
// volume) becomes ", int volume". The comma comes first because the handle precedes it in the
// parameter list.
#define STUB_PARAM(pair) , STUB_DECLARE pair
#define STUB_LOG(pair) STUB_LOG_ONE pair
// A macro is not expanded inside itself, so the repetition is spelt out, one macro for each count.
// Six pairs is the limit; a seventh needs a new macro here and another place in STUB_EACH_PICK and
// STUB_EACH.
#define STUB_EACH_1(m, a) m(a)
#define STUB_EACH_2(m, a, ...) m(a) STUB_EACH_1(m, __VA_ARGS__)
#define STUB_EACH_3(m, a, ...) m(a) STUB_EACH_2(m, __VA_ARGS__)
#define STUB_EACH_4(m, a, ...) m(a) STUB_EACH_3(m, __VA_ARGS__)
#define STUB_EACH_5(m, a, ...) m(a) STUB_EACH_4(m, __VA_ARGS__)
#define STUB_EACH_6(m, a, ...) m(a) STUB_EACH_5(m, __VA_ARGS__)
// Returns its seventh argument. The pairs placed in front push the macro names to the right: with
// two pairs, the seventh is STUB_EACH_2.
#define STUB_EACH_PICK(_1, _2, _3, _4, _5, _6, which, ...) which
// __VA_OPT__ makes the whole expansion vanish for a stub without arguments besides the handle.
#define STUB_EACH(m, ...)                                                                                   \
    __VA_OPT__(STUB_EACH_PICK(__VA_ARGS__, STUB_EACH_6, STUB_EACH_5, STUB_EACH_4, STUB_EACH_3, STUB_EACH_2, \
                              STUB_EACH_1)(m, __VA_ARGS__))
// LOGGED_VOID(VexaSDK_SetAudioVolume, (int, volume)) becomes a function taking handle and int
// volume that logs "handle" and "volume". Returning static_cast<void>(0) is legal in a void
// function, so one body serves both kinds.
#define LOGGED(type, call, result, ...)                                   \
    type VEXASDK_CALL call(SDK_HANDLE handle STUB_EACH(STUB_PARAM, __VA_ARGS__)) \
    {                                                                       \
        LogLine line(#call);                                                \
        line.number("handle", handle);                                      \
        STUB_EACH(STUB_LOG, __VA_ARGS__)                                    \
        line.write();                                                       \
        return static_cast<type>(result);                                   \
    }
// The 0 merely fills the result's place; __VA_OPT__ adds the comma after it when there are
// arguments to follow.
#define LOGGED_VOID(call, ...) LOGGED(void, call, 0 __VA_OPT__(, ) __VA_ARGS__)

extern "C" {

void VEXASDK_CALL VexaSDK_Init(void)
{
    LogLine line("VexaSDK_Init");
    // Written before the reader starts, so this line precedes any that a fired callback causes.
    line.write();
    start_control_reader();
}

void VEXASDK_CALL VexaSDK_Exit(void)
{
    LogLine line("VexaSDK_Exit");
    // Stopped before the line is written, so calls made from the reader's last callbacks are
    // logged ahead of VexaSDK_Exit.
    stop_control_reader();
    line.write();
}

SDK_HANDLE VEXASDK_CALL VexaSDK_New(void)
{
    const SDK_HANDLE handle = next_handle();
    LogLine line("VexaSDK_New");
    // Logged as "result", so a test can match it with the "handle" of later lines.
    line.number("result", handle);
    line.write();
    return handle;
}

// Logs and nothing else; handle numbers are not reused afterwards, as next_handle just counts on.
LOGGED_VOID(VexaSDK_Delete)

LOGGED_VOID(VexaSDK_PreExit)

int VEXASDK_CALL VexaSDK_StartVideo(SDK_HANDLE handle)
{
    LogLine line("VexaSDK_StartVideo");
    line.number("handle", handle);
    // Written before the callback runs, so the calls the callback makes appear after this line.
    line.write();
    report_video_on(handle);
    return 0;
}

// Fires no status callback; a test that wants one sends it through the control file.
LOGGED_VOID(VexaSDK_StopVideo)

LOGGED(int, VexaSDK_StartAudio, 0)

LOGGED_VOID(VexaSDK_StopAudio)

LOGGED_VOID(VexaSDK_SetAudioVolume, (int, volume))

LOGGED_VOID(VexaSDK_SetAudioMute, (int, mute))

LOGGED_VOID(VexaSDK_SetStreamBufferTime, (int, milliseconds))

LOGGED_VOID(VexaSDK_SetIFrameOnly, (int, on))

LOGGED_VOID(VexaSDK_SetClientMode, (int, mode))

void VEXASDK_CALL VexaSDK_SetNetwork(SDK_HANDLE handle, SDK_NetworkInfo network)
{
    LogLine line("VexaSDK_SetNetwork");
    line.number("handle", handle);
    // The structure arrives by value and has no log_argument overload, so this stub is written out
    // by hand.
    line.network(network);
    line.write();
}

int VEXASDK_CALL VexaSDK_GetSDP(SDK_HANDLE handle, char *buffer)
{
    LogLine line("VexaSDK_GetSDP");
    line.number("handle", handle);
    line.write();
    // The buffer is not written, so the caller finds in it what it held before the call.
    return 0;
}

LOGGED_VOID(VexaSDK_SetPause, (int, pause), (int, reserved))

LOGGED_VOID(VexaSDK_AddWindow, (HWND, window))

LOGGED_VOID(VexaSDK_DeleteWindow, (HWND, window))

LOGGED_VOID(VexaSDK_SetWindowDisplay, (HWND, window), (int, on))

LOGGED_VOID(VexaSDK_Repaint, (HWND, window))

LOGGED_VOID(VexaSDK_DrawDC, (HDC, dc), (HWND, window), (int, enable))

LOGGED(int, VexaSDK_SetRotateAngle, 0, (int, degrees))

LOGGED_VOID(VexaSDK_StringNoVideo, (const char *, text))

LOGGED_VOID(VexaSDK_StringConnecting, (const char *, text))

LOGGED_VOID(VexaSDK_StringConnectedFail, (const char *, text))

LOGGED_VOID(VexaSDK_StringNoVideo2, (const wchar_t *, text))

LOGGED_VOID(VexaSDK_StringConnecting2, (const wchar_t *, text))

LOGGED_VOID(VexaSDK_StringConnectedFail2, (const wchar_t *, text))

void VEXASDK_CALL VexaSDK_SetCallback(SDK_HANDLE handle, int type, void *callback, void *user)
{
    LogLine line("VexaSDK_SetCallback");
    line.number("handle", handle);
    line.number("type", type);
    // Registered before the line is written: a test that waits for this line can send a command at
    // once and reach the callback.
    remember_callback(handle, type, callback, user);
    line.write();
}

LOGGED_VOID(VexaSDK_ResetCallback, (int, type))

void VEXASDK_CALL VexaSDK_ResetAllCallback(SDK_HANDLE handle)
{
    LogLine line("VexaSDK_ResetAllCallback");
    line.number("handle", handle);
    // Removed before the line is written, so a command sent after this line appears no longer
    // finds them.
    forget_callbacks(handle);
    line.write();
}

void VEXASDK_CALL VexaSDK_SetOSD(SDK_HANDLE handle, SDK_OSDInfo osd)
{
    LogLine line("VexaSDK_SetOSD");
    line.number("handle", handle);
    line.bytes("osd", &osd, sizeof osd);
    line.write();
}

LOGGED_VOID(VexaSDK_StartOSD)

LOGGED_VOID(VexaSDK_StopOSD)

LOGGED_VOID(VexaSDK_DigitalZoomEx, (int, level), (int, absolute), (HWND, window))

LOGGED_VOID(VexaSDK_DigitalZoomMoveEx, (int, x), (int, y), (int, absolute), (HWND, window))

void VEXASDK_CALL VexaSDK_DigitalZoomStatusEx(SDK_HANDLE handle, int *percent, int *x, int *y, HWND window)
{
    LogLine line("VexaSDK_DigitalZoomStatusEx");
    line.number("handle", handle);
    line.flag("window", window != nullptr);
    // The results behind the pointers are left as the caller set them; the same holds for
    // VexaSDK_DigitalZoomGetPos.
    line.write();
}

void VEXASDK_CALL VexaSDK_DigitalZoomGetPos(SDK_HANDLE handle, double *left, double *top, double *right, double *bottom, HWND window)
{
    LogLine line("VexaSDK_DigitalZoomGetPos");
    line.number("handle", handle);
    line.flag("window", window != nullptr);
    line.write();
}

LOGGED_VOID(VexaSDK_DigitalZoomMouseDrag, (double, left), (double, top), (double, right), (double, bottom), (HWND, window))

LOGGED_VOID(VexaSDK_DigitalZoomOriginalSize, (HWND, window))

LOGGED_VOID(VexaSDK_DigitalZoomSetDragPoint, (int, mode), (int, x), (int, y), (HWND, window))

LOGGED(int, VexaSDK_StartMD, 0)

LOGGED_VOID(VexaSDK_StopMD)

LOGGED_VOID(VexaSDK_AddMDRegion, (double, left), (double, top), (double, right), (double, bottom), (int, sensitivity), (int, threshold))

LOGGED_VOID(VexaSDK_ClearMDRegion)

LOGGED_VOID(VexaSDK_DisplayMDRegion, (int, on))

LOGGED_VOID(VexaSDK_SetMDSensitivity, (int, sensitivity))

void VEXASDK_CALL VexaSDK_DrawMDSetting(SDK_HANDLE handle, HWND window, SDK_MDSetting setting)
{
    LogLine line("VexaSDK_DrawMDSetting");
    line.number("handle", handle);
    line.flag("window", window != nullptr);
    line.bytes("setting", &setting, sizeof setting);
    line.number("enable", setting.enable);
    line.number("current", setting.current);
    // Twelve values make three rectangles of four sides each, in the order left, top, right,
    // bottom. They are rounded to three decimals for comparing, while "setting" holds the exact
    // bytes.
    line.text("rects", fractions(&setting.rect[0][0], 12).c_str());
    line.write();
}

int VEXASDK_CALL VexaSDK_SetAlgorithm(SDK_HANDLE handle, int algorithm, int on, SDK_FocusArea *area)
{
    LogLine line("VexaSDK_SetAlgorithm");
    line.number("handle", handle);
    line.number("algorithm", algorithm);
    line.number("on", on);
    // The control switches focus assist with a null area, logged as "none" and without a mode, and
    // sends a real one for each step of a drag.
    if (area) {
        line.number("mode", area->mode);
        const double sides[4] = {area->left, area->top, area->right, area->bottom};
        line.text("area", fractions(sides, 4).c_str());
    } else {
        line.text("area", "none");
    }
    line.write();
    return 0;
}

// No record callback follows from here; record events come from the control file.
LOGGED(int, VexaSDK_StartRecord, 0)

LOGGED_VOID(VexaSDK_StopRecord)

LOGGED(int, VexaSDK_Record, 0, (const char *, path))

LOGGED_VOID(VexaSDK_SetRecordAudio, (int, on))

LOGGED_VOID(VexaSDK_CreateRecordDirEx, (int, folderMode), (int, withMilliseconds), (const char *, prefix))

LOGGED_VOID(VexaSDK_SetRecordPath, (const char *, folder))

LOGGED_VOID(VexaSDK_SetRecordPara, (const char *, first), (const char *, second))

LOGGED_VOID(VexaSDK_SetRecordFileDuration, (int, minutes))

void VEXASDK_CALL VexaSDK_SetRecordSchedule(SDK_HANDLE handle, const int *const *table, int slotMinutes)
{
    LogLine line("VexaSDK_SetRecordSchedule");
    line.number("handle", handle);
    line.number("slotMinutes", slotMinutes);
    long long recording = 0;
    // Counts the entries equal to 1, so a single day with its first twelve slots set logs 12. A
    // null table gives 0 and a null day is skipped, but a day that is there must hold 288 entries,
    // whatever slotMinutes says.
    for (int day = 0; table && day < 7; ++day)
        for (int slot = 0; table[day] && slot < 288; ++slot)
            recording += table[day][slot] == 1;
    line.number("slotsRecording", recording); // of the 7 x 288 a week has
    line.write();
}

// The stubs from here on keep no state: those with a result return 0 whatever was set or triggered
// before, so a test checks the calls and not their effect.
LOGGED_VOID(VexaSDK_AddOneTimeSchedule, (const char *, from), (const char *, to))

LOGGED_VOID(VexaSDK_DelOneTimeSchedule, (const char *, from), (const char *, to))

LOGGED_VOID(VexaSDK_DelAllOneTimeSchedule)

LOGGED_VOID(VexaSDK_SetEventRecordSec, (int, preSeconds), (int, seconds))

LOGGED_VOID(VexaSDK_SetEventRecordRules, (int, type), (int, a), (int, b), (int, c))

LOGGED_VOID(VexaSDK_ClearEventRecordRules)

LOGGED(int, VexaSDK_EventRecordTrigger, 0)

LOGGED(int, VexaSDK_ManualRecordTrigger, 0, (int, seconds))

LOGGED(int, VexaSDK_CheckIfRecordByFile, 0, (const char *, path))

LOGGED(int, VexaSDK_CheckIfRecordByDir, 0, (const char *, text))

LOGGED(int, VexaSDK_CheckIfRecordInSchedule, 0)

LOGGED(int, VexaSDK_CheckIfRecordInEvent, 0)

LOGGED(int, VexaSDK_CheckIfRecordInManual, 0)

LOGGED(int, VexaSDK_GetRecordStatus, 0)

LOGGED(int, VexaSDK_Snapshot, 0, (const char *, path), (int, mode))

LOGGED(int, VexaSDK_StartMIC, 0)

LOGGED_VOID(VexaSDK_StopMIC)

LOGGED_VOID(VexaSDK_SetMICCodec, (int, codec))

LOGGED_VOID(VexaSDK_SetMICVolume, (int, volume))

LOGGED(int, VexaSDK_StartEvent, 0)

LOGGED_VOID(VexaSDK_StopEvent)

} // extern "C"
