/*
 * Sends one LED command over a short-lived IPC client, which is destroyed after the send whether
 * or not that succeeded.
 */
#include "led_util.h"

#include "camera_root.h"
#include "ipc.h"

#include <string>

int led_util_send_command(uint32_t operation, uint32_t led)
{
    const std::string path = camera_socket_path(kLedSocket);
    IpcHandle *client = path.empty() ? nullptr : IPC_Create_Client(path.c_str());
    if (client == nullptr)
        return -1;
    const LedCommand command{operation, led};
    const int result = IPC_Send(client, &command, sizeof command);
    IPC_Destroy(client);
    return result;
}
