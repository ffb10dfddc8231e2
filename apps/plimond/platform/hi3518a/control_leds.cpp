// The LED state thread, which shows every change of the desired record on the six LEDs
// within half a second, the network LED set-up and the burn-in blinking.
#include "camera_log.h"
#include "camera_root.h"
#include "config_store.h"
#include "control.h"
#include "control_state.h"
#include "gpio_util.h"
#include "led_util.h"

#include <csignal>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <thread>

namespace {

constexpr int kPassMs = 500;
constexpr int kGpioWaitTries = 10;

// Threads of this module leave the request loop's signals to the main thread.
template <class Body> void start_detached(Body body)
{
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    for (int signal_number : {SIGALRM, SIGUSR1, SIGUSR2, SIGCHLD})
        sigaddset(&blocked, signal_number);
    // A new thread inherits the signal mask of the thread that creates it. Blocking before the
    // start leaves no moment in which the new thread could take one of these signals, and the
    // caller's own mask is put back afterwards.
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    std::thread(body).detach();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void all_leds(int operation)
{
    for (int led = 0; led < 6; ++led)
        led_send(operation, led);
}

void both_network_leds(int led2, int led3)
{
    led_send(led2, 2);
    led_send(led3, 3);
}

// Network LEDs when eth0 or ra0 drive them (mode 3).
void show_eth0_or_ra0(const LedState &d, const LedState &s)
{
    // These remember whether the blinking has been sent, so it is sent once and not at every pass.
    // They need no lock because the LED state thread alone gets here.
    static bool eth0_sending = false, ra0_sending = false;
    // ra0 comes before eth0: the eth0 words are looked at only while the ra0 state is 0.
    if (d[kRa0State] == 0) {
        if (s[kRa0State] != 0) {
            VLOG(0, "ra0 plug out\n");
            both_network_leds(kLedOff, kLedOff);
            eth0_sending = false;
        }
        if (d[kEth0State] == 1) {
            if (s[kEth0State] != 1) {
                VLOG(0, "eth0 plug in\n");
                both_network_leds(kLedOff, kLedOn);
                eth0_sending = false;
            }
            // This test follows the plug-in step in the same pass, so a link that comes up already
            // sending goes from on to blinking at once.
            if (d[kEth0Send] == 1 && !eth0_sending) {
                VLOG(0, "eth0 is sending ...\n");
                both_network_leds(kLedOff, kLedBlink);
                eth0_sending = true;
            } else if (d[kEth0Send] == 0 && eth0_sending) {
                VLOG(0, "eth0 stop sending ...\n");
                both_network_leds(kLedOff, kLedOn);
                eth0_sending = false;
            }
        } else if (d[kEth0State] == 0 && s[kEth0State] != 0) {
            VLOG(0, "eth0 plug out\n");
            both_network_leds(kLedOff, kLedOff);
        }
    } else if (d[kRa0State] == 1) {
        if (s[kRa0State] != 1) {
            VLOG(0, "ra0 plug in\n");
            both_network_leds(kLedOn, kLedOn);
            ra0_sending = false;
        }
        if (d[kRa0Send] == 1 && !ra0_sending) {
            VLOG(0, "ra0 is sending ...\n");
            both_network_leds(kLedBlink, kLedBlink);
            ra0_sending = true;
        } else if (d[kRa0Send] == 0 && ra0_sending) {
            VLOG(0, "ra0 stop sending ...\n");
            both_network_leds(kLedOn, kLedOn);
            ra0_sending = false;
        }
    }
}

void show_network(const LedState &d, const LedState &s)
{
    switch (d[kNetMode]) {
    case 1:
        // In mode 1 LED 2 stays dark and LED 3 alone tells the eth0 state: off, on, or blinking
        // while sending.
        if (d[kEth0State] != s[kEth0State] || d[kEth0Send] != s[kEth0Send]) {
            if (d[kEth0State] == 0)
                both_network_leds(kLedOff, kLedOff);
            else
                both_network_leds(kLedOff, d[kEth0Send] ? kLedBlink : kLedOn);
        }
        break;
    case 2:
        if (d[kRa0State] != s[kRa0State] || d[kRa0Send] != s[kRa0Send]) {
            // Both LEDs follow ra0 together, and a state of 0 wins over the send word: state 0
            // with send 1 still gives off.
            const int operation = d[kRa0State] == 0 ? kLedOff : d[kRa0Send] ? kLedBlink : kLedOn;
            both_network_leds(operation, operation);
        }
        break;
    case 3: show_eth0_or_ra0(d, s); break;
    default: break;
    }
}

void show_sd_card(const LedState &d, const LedState &s)
{
    // Either word can ask for a redraw, so the start or end of writing is shown although the card
    // state stays 0.
    if (d[kSdState] == s[kSdState] && d[kSdSend] == s[kSdSend])
        return;
    switch (d[kSdState]) {
    case 1: led_send(kLedOff, 4), led_send(kLedOff, 5); break;
    case -1: led_send(kLedOn, 4), led_send(kLedOn, 5); break;
    case -2: led_send(kLedOn, 4), led_send(kLedOff, 5); break;
    // For a present card LED 5 is first switched on, then given the writing operation if a write
    // is going on. When the send word returns to 1, the next pass sends plain on again.
    case 0:
        led_send(kLedOff, 4);
        led_send(kLedOn, 5);
        if (d[kSdSend] == 0)
            led_send(kLedSdWriting, 5);
        break;
    default: break;
    }
}

// One pass over a snapshot of both records; false when the LED mode is not one known.
bool show_changes(const LedState &d, LedState &s)
{
    if (d[kLedMode] != s[kLedMode]) {
        switch (d[kLedMode]) {
        case 1:
            all_leds(kLedOn);
            gpio_util_set_status_function("IR_Led", 1, 0);
            break;
        case 2:
            all_leds(kLedOff);
            gpio_util_set_status_function("IR_Led", 0, 0);
            break;
        case 3: all_leds(kLedOff); break;
        case 0:
            led_send(kLedOn, 1);
            // This call locks g_control.mutex itself and may wait for seconds, so show_changes
            // must be called without the lock; std::mutex cannot be locked twice by one thread.
            control_net_led_init();
            // Show the network and SD states again from scratch.
            if (d[kNetMode] == 1 || d[kNetMode] == 3)
                s[kEth0State] = 0;
            // The s record is the thread's own copy. Setting a state to 0 here makes a current
            // state of 1 look like a change to show_network further down, and the shared displayed
            // record is not touched by it.
            if (d[kNetMode] == 2 || d[kNetMode] == 3)
                s[kRa0State] = 0;
            s[kSdState] = 1;
            break;
        default: return false;
        }
    }
    // In modes 1 to 3 network and SD changes are not sent, yet the thread still records them as
    // displayed. That is why the return to mode 0 has to reset the copy above.
    if (d[kLedMode] != 0)
        return true;
    show_network(d, s);
    show_sd_card(d, s);
    return true;
}

void led_state_thread()
{
    for (;;) {
        LedState d, s;
        {
            std::lock_guard lock(g_control.mutex);
            d = g_control.desired;
            s = g_control.displayed;
        }
        // Runs on copies with the mutex released, so code that changes the desired record does not
        // wait for LED commands or for the GPIO daemon.
        show_changes(d, s);
        {
            // What was shown becomes the displayed record; a change made meanwhile stays
            // in the desired one and is shown at the next pass.
            std::lock_guard lock(g_control.mutex);
            g_control.displayed = d;
        }
        control_sleep_ms(kPassMs);
    }
}

bool gpio_daemon_present()
{
    struct stat info {};
    // The daemon counts as present as soon as its socket path exists; no connection is tried.
    return stat(camera_path("/tmp/gpiom.sck").c_str(), &info) == 0;
}

void burn_in_thread()
{
    led_send(kLedOff, 1);
    bool pwm = false;
    // The way to the lamp is chosen once, when the thread starts: the GPIO line if it is known,
    // else PWM channel 0. The lambda below keeps that choice for the whole run.
    if (gpio_util_get_status_function("IR_Led") < 0) {
        pwm = control_pwm_function_init(0) == 1;
        if (!pwm)
            VLOG(kLogAlways, "IR_Led::invalid hardware mode!!\n");
    }
    auto lamp = [pwm](bool on) {
        if (pwm) {
            g_control.ir_pwm_enable = on ? 1 : 0;
            control_pwm_set(0, on ? 1 : 0);
        } else {
            gpio_util_set_status_function("IR_Led", on ? 1 : 0, 0);
        }
    };
    for (;;) {
        // The flag is read once a round. A round is 3 s dark and 1 s lit, and a stop set during
        // the dark part still lets LED 0 and the lamp come on, where they then stay. While
        // stopped, the thread looks again every second.
        if (!g_control.burn_in_stop) {
            led_send(kLedOff, 0);
            lamp(false);
            control_sleep_ms(3000);
            led_send(kLedOn, 0);
            lamp(true);
        }
        control_sleep_ms(1000);
    }
}

} // namespace

void led_send(int operation, int led) { led_util_send_command(static_cast<uint32_t>(operation), static_cast<uint32_t>(led)); }

void control_net_led_init()
{
    // Both words are copied under one lock, which is released before the waiting below; otherwise
    // the LED state thread and others would be held up for that time.
    int mode, led_mode;
    {
        std::lock_guard lock(g_control.mutex);
        mode = g_control.desired[kNetMode];
        led_mode = g_control.desired[kLedMode];
    }
    if (mode == 0) {
        // With another LED mode the network LEDs belong to that mode, so nothing is sent and
        // net_led_done is not set.
        if (led_mode != 0)
            return;
        both_network_leds(kLedOn, kLedOn);
        gpio_util_set_status_function("ETH_Led_Red_Ctrl", 0, 0);
        gpio_util_set_status_function("ETH_Led_Green_Ctrl", 0, 0);
        g_control.net_led_done = true;
        return;
    }
    if (mode < 1 || mode > 3)
        return;
    bool present = false;
    // Checks first and sleeps after a miss. A daemon found at the third check has cost 2 s; one
    // that does not appear costs ten sleeps here and one more below, 11 s in all.
    for (int i = 0; i < kGpioWaitTries && !(present = gpio_daemon_present()); ++i)
        control_sleep_ms(1000);
    if (!present) {
        control_sleep_ms(1000);
        VLOG(kLogAlways, "Can't wait GPIO init, so Net LED are controled by hardware\n");
        std::lock_guard lock(g_control.mutex);
        // The desired mode falls back to 0, so from the next snapshot on show_network sends
        // nothing. A pass that is already running goes on with the mode in its own copy.
        g_control.desired[kNetMode] = 0;
        return;
    }
    VLOG(kLogAlways, "Net LED are controled by Firmware\n");
    both_network_leds(kLedOff, kLedOff);
    gpio_util_set_status_function("ETH_Led_Red_Ctrl", 1, 0);
    gpio_util_set_status_function("ETH_Led_Green_Ctrl", 1, 0);
    g_control.net_led_done = true;
}

void control_led_mode_init()
{
    static constexpr struct {
        const char *name;
        int mode;
    } kModes[] = {{"off", 0}, {"eth0", 1}, {"ra0", 2}, {"eth0|ra0", 3}, {"eth0+ra0", 4}};
    {
        // The inner block ends the store's life before control_net_led_init(), which may wait for
        // seconds. The lock in the loop must be gone by then too, because that function takes the
        // same mutex.
        ConfigStore store;
        const std::string value = store.text("Properties.Network.LEDControl.Mode");
        // The names are compared exactly, and a value that is not in the table leaves both records
        // as they were: "eth0|ra0" gives 3, "ETH0" changes nothing.
        for (const auto &m : kModes) {
            if (value != m.name)
                continue;
            // Both records: a change not yet shown stays to be shown.
            std::lock_guard lock(g_control.mutex);
            g_control.desired[kNetMode] = m.mode;
            g_control.displayed[kNetMode] = m.mode;
        }
    }
    control_net_led_init();
}

void control_start_led_state_thread() { start_detached(led_state_thread); }

void control_start_burn_in()
{
    // exchange() sets the flag and returns its old value in one step, so of two calls at the same
    // time just one sees false and starts the thread.
    if (g_control.burn_in_started.exchange(true))
        return; // one burn-in thread for the whole run
    start_detached(burn_in_thread);
}
