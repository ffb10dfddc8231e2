// System actions: a letter, a digit (only in four-character values), ':' and symbols,
// turned into LED state words, day/night, burn-in, the IR level, or a state dump.
#include "control.h"

#include "camera_log.h"
#include "control_state.h"
#include "led.h"

#include <cstring>
#include <ctime>

ControlState g_control;

namespace {

// A system action value taken apart.
struct SystemAction {
    char letter = 0;
    int digit = -1; // only in values of exactly four characters
    // Points into the value that was parsed, so it is valid only as long as that string is.
    const char *symbols = nullptr;
    bool has(char symbol) const { return std::strchr(symbols, symbol) != nullptr; }
};

// "C1:/" gives letter C, digit 1 and symbols "/". "B:/" has no digit and leaves -1, and so does
// "C12:/", which is five characters long. On failure `out` is left untouched.
bool parse(const char *value, SystemAction &out)
{
    const char *colon = std::strchr(value, ':');
    if (value[0] == '\0' || colon == nullptr)
        return false;
    out.letter = value[0];
    if (std::strlen(value) == 4 && value[1] >= '0' && value[1] <= '9')
        out.digit = value[1] - '0';
    out.symbols = colon + 1;
    return true;
}

void set_word(int word, int value)
{
    // The lock covers one word, so two calls in a row are not one atomic change. Only desired is
    // written; displayed, which dump_state prints, is not touched.
    std::lock_guard lock(g_control.mutex);
    g_control.desired[word] = value;
}

// A digit that names no record: logged, nothing changes.
bool digit_in(const SystemAction &action, const char *value, int count)
{
    // A missing digit is -1 and fails here too, so "C:/" is refused just like a number that is too
    // high.
    if (action.digit >= 0 && action.digit < count)
        return true;
    VLOG(kLogAlways, "invalid number in %s, ignored\n", value);
    return false;
}

void camera_word(const SystemAction &action, const char *value, int offset, bool only_set)
{
    if (!digit_in(action, value, kCameras))
        return;
    // Each camera owns three words in a row: plug, send and event. "T1:/" arrives with offset 1
    // and sets word kCamBase + 4, the send word of camera 1.
    const int word = kCamBase + 3 * action.digit + offset;
    if (action.has('/'))
        set_word(word, 1);
    else if (!only_set && action.has('\\'))
        set_word(word, 0);
}

void network(const SystemAction &action, const char *value)
{
    // Handled before the digit is looked at, because the DNS symbols need none: "N:[" sets the
    // word and then leaves quietly at the digit test, while "N2:/" is logged as invalid.
    if (action.has('['))
        set_word(kDns, 1);
    else if (action.has(']'))
        set_word(kDns, 0);
    if (action.digit != 0 && action.digit != 1) {
        if (action.digit >= 0)
            VLOG(kLogAlways, "invalid number in %s, ignored\n", value);
        return;
    }
    VLOG(0, "Receive %s\n", value);
    const int state = action.digit == 0 ? kEth0State : kRa0State;
    const int send = action.digit == 0 ? kEth0Send : kRa0Send;
    // The first match in this order wins, so one message changes at most one state or send word.
    if (action.has('/'))
        set_word(state, 1);
    else if (action.has('\\'))
        set_word(state, 0);
    else if (action.has('^'))
        set_word(send, 1);
    else if (action.has('='))
        set_word(send, 0);
    if (!g_control.net_led_done)
        control_led_mode_init();
}

void sd_card(const SystemAction &action, const char *value)
{
    if (!digit_in(action, value, 1))
        return;
    // Searched in order, and the first symbol found ends the search. The send values run opposite
    // to those in network: here '^' stores 0 and '=' stores 1.
    static constexpr struct {
        char symbol;
        int word, value;
    } kSymbols[] = {{'^', kSdSend, 0}, {'=', kSdSend, 1}, {'!', kSdState, -1},
                    {'>', kSdState, -2}, {'\\', kSdState, 1}, {'|', kSdState, 0}};
    for (const auto &s : kSymbols) {
        if (action.has(s.symbol)) {
            set_word(s.word, s.value);
            return;
        }
    }
}

void power(const SystemAction &action)
{
    // Switching on also sends to the LED directly, besides storing the word; switching off only
    // stores the word.
    if (action.has('/')) {
        set_word(kPwr, 1);
        led_send(kLedOn, 1);
        led_send(kLedOff, 0);
    } else if (action.has('\\')) {
        set_word(kPwr, 0);
    }
}

void dump_state()
{
    // Copied under the lock so that all values come from one moment and the mutex is not held
    // while the lines are logged.
    LedState s;
    {
        std::lock_guard lock(g_control.mutex);
        s = g_control.displayed;
    }
    VLOG(kLogAlways, "PWR = %d\n", s[kPwr]);
    VLOG(kLogAlways, "DNS = %d\n", s[kDns]);
    VLOG(kLogAlways, "NETWORK CONTROL MODE = %d\n", s[kNetMode]);
    VLOG(kLogAlways, "NETWORK ETH0 STATE = %d\n", s[kEth0State]);
    VLOG(kLogAlways, "NETWORK ETH0 SEND = %d\n", s[kEth0Send]);
    VLOG(kLogAlways, "NETWORK RA0 STATE = %d\n", s[kRa0State]);
    VLOG(kLogAlways, "NETWORK RA0 SEND = %d\n", s[kRa0Send]);
    VLOG(kLogAlways, "SD STATE = %d\n", s[kSdState]);
    VLOG(kLogAlways, "SD SEND = %d\n", s[kSdSend]);
    // While the login time still has its start value of -1, the passing time printed is the
    // current time plus one, not a real duration.
    VLOG(kLogAlways, "WEB = %d, logintime = %d, passing time = %d, duration = %d\n", s[kWeb], s[kLoginTime],
         static_cast<int>(std::time(nullptr) - s[kLoginTime]), 1200);
    for (int k = 0; k < kCameras; ++k)
        VLOG(kLogAlways, "CAM%d plug = %d, send = %d, event = %d\n", k, s[kCamBase + 3 * k], s[kCamBase + 3 * k + 1],
             s[kCamBase + 3 * k + 2]);
}

} // namespace

LedState led_start_values()
{
    // All words start at 0 except these three. The two SD values equal what sd_card stores for '='
    // and '\', so those symbols change nothing on a fresh start.
    LedState state{};
    state[kLoginTime] = -1;
    state[kSdSend] = 1;
    state[kSdState] = 1;
    return state;
}

int control_init()
{
    led_server_start();
    {
        // Both copies start out equal, and they are filled before the thread is started so that it
        // never sees unset words.
        std::lock_guard lock(g_control.mutex);
        g_control.desired = g_control.displayed = led_start_values();
    }
    control_start_led_state_thread();
    return 0;
}

void control_deinit() { led_deinit(); }

// The result is 0 in every case, also for null, a value without a colon or an unknown letter, so a
// caller cannot tell from it whether anything was done.
int control_do_system_action(const char *value)
{
    SystemAction action;
    if (value == nullptr || !parse(value, action))
        return 0;
    switch (action.letter) {
    case 'B': power(action); break;
    case 'C': camera_word(action, value, 0, false); break;
    case 'D':
        if (action.has('/'))
            control_day_night(true);
        else if (action.has('\\'))
            control_day_night(false);
        break;
    case 'F':
        if (action.has('/')) {
            VLOG(0, "BurnIn mode start, twinkles power led and IR led!\n");
            // Cleared before the start, so that a stop left over from an earlier "F:\" does not
            // apply to the new run.
            g_control.burn_in_stop = false;
            control_start_burn_in();
        } else if (action.has('\\')) {
            g_control.burn_in_stop = true;
        }
        break;
    // Shares kLedMode with 'P': 'I' stores 0 or 3 and 'P' stores 1 or 2, so the last message of
    // either letter decides the mode.
    case 'I':
        if (action.has('/'))
            set_word(kLedMode, 0);
        else if (action.has('\\'))
            set_word(kLedMode, 3);
        break;
    // only_set is true here, so '\' has no effect: this message can raise the event word but not
    // clear it.
    case 'L': camera_word(action, value, 2, true); break;
    case 'M':
        // The symbols are not looked at: any value that starts with M and contains a colon does
        // this.
        control_ir_level_set();
        control_pwm_set(0, g_control.ir_pwm_enable);
        break;
    case 'N': network(action, value); break;
    case 'P':
        if (action.has('/'))
            set_word(kLedMode, 1);
        else if (action.has('\\'))
            set_word(kLedMode, 2);
        break;
    case 'S': sd_card(action, value); break;
    case 'T': camera_word(action, value, 1, false); break;
    // Accepted without effect, which keeps it out of the invalid-type log line below.
    case 'V': break;
    case 'W':
        if (action.has('/'))
            set_word(kWeb, 1);
        else if (action.has('\\'))
            set_word(kWeb, 0);
        break;
    case 'Z': dump_state(); break;
    default: VLOG(kLogAlways, "invalid type(%c, %s)!\n", action.letter, value); break;
    }
    return 0;
}
