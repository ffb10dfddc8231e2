#include "frame_delivery.h"

#include "stream_client_io.h"
#include "stream_state.h"
#include "camera_log.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {

// A frame not sent to a client that plays: counted for the client and its profile.
void note_skipped(ClientNode *client, uint64_t frames)
{
    client->skippedFrames += frames;
    if (client->thread != nullptr)
        client->thread->skippedFrames += frames;
}

// Frames of the profile that the client's sender never handed it (the sender fell behind,
// or the client passed from one sender to another) before `frame`: skipped for a client
// that plays, which then waits for the next key frame. false when the client had the frame
// already.
bool catch_up(ClientNode *client, const DeliveryFrame &frame, bool playing)
{
    uint64_t last = client->lastFrameNumber;
    if (last != 0 && frame.number <= last)
        return false;
    client->lastFrameNumber = frame.number;
    if (last == 0 || frame.number == last + 1 || !playing || client->wait_KeyFrame)
        return true;
    note_skipped(client, frame.number - last - 1);
    if (!frame.key)
        client->dropFlag = 1;
    VLOG(2, "client fd %d: %llu frames missed by its sender\n", client->fd,
         static_cast<unsigned long long>(frame.number - last - 1));
    return true;
}

} // namespace

std::shared_ptr<const DeliveryFrame> delivery_frame_copy(const DeliveryFrame &frame)
{
    auto copy = std::make_shared<DeliveryFrame>();
    copy->key = frame.key;
    copy->number = frame.number;
    copy->frame = frame.frame;
    const uint8_t *data = frame.frame.data;
    copy->bytes.assign(data, data + (frame.frame.length > 0 ? frame.frame.length : 0));
    copy->frame.data = copy->bytes.data();
    if (frame.frame.track != nullptr) {
        copy->track = *frame.frame.track;
        copy->frame.track = &copy->track;
    }
    return copy;
}

bool waits_for_key_frame(ClientNode *client)
{
    pthread_mutex_lock(&client->mutex);
    bool waits = client->wait_KeyFrame || client->dropFlag;
    pthread_mutex_unlock(&client->mutex);
    return waits;
}

int deliver_frame(ClientNode *client, const DeliveryFrame &delivery)
{
    bool failed = false;
    pthread_mutex_lock(&client->mutex);
    StreamProtocol *protocol = client->protocol;
    const bool owed = stream_client_tail_pending(client);
    bool playing = client->videoWanted && client->start_to_sen &&
                   !(client->eConnectionType != 0 && client->multicastFollower) && client->tdata != nullptr;
    if (catch_up(client, delivery, playing) && playing) {
        auto send = [&] {
            return protocol != nullptr && protocol->Send_Stream != nullptr ? protocol->Send_Stream(client, &delivery.frame)
                                                                           : 0;
        };
        if (!client->wait_KeyFrame || delivery.key) {
            if (!client->dropFlag || delivery.key) {
                client->dropFlag = 0;
                client->wait_KeyFrame = 0;
                int sent = send();
                if (sent == 0) {
                    client->videoUnderWay = 1;
                } else if (sent == kStreamWouldBlock) {
                    client->dropFlag = 1;
                    note_skipped(client, 1);
                    VLOG(2, "Drop P frame until next I frame\n");
                } else {
                    VLOG(0, "Video Send_Stream Send Error, result = %d\n", sent);
                    failed = true;
                }
            } else {
                note_skipped(client, 1);
                VLOG(2, "Drop P frame until next I frame\n");
            }
        } else {
            client->wait_KeyFrame = 0;
            client->dropFlag = 1;
            if (client->thread != nullptr)
                client->thread->iframeWanted = 1;
            VLOG(1, "Stream_Process : wait_KeyFrame\n");
        }
    }
    if (failed)
        client->sendFailed = true;
    // A connection that owes bytes now is watched for room by the profile thread from
    // its next wait on.
    const bool newly_owed = !owed && stream_client_tail_pending(client);
    pthread_mutex_unlock(&client->mutex);
    if (failed || newly_owed)
        Stream_Wake_Thread(client->thread);
    return failed ? -1 : 0;
}
