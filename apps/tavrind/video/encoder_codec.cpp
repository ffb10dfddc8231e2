// The codec registry: a list appended at the tail, filled once at start-up on the main
// thread before any encoder thread runs, and only read afterwards (under a lock, since
// tests register their own codecs while earlier encoder threads may still be ending).
#include "encoder_codec.h"

#include "video_platform.h"
#include "camera_log.h"

#include <mutex>
#include <strings.h>

namespace {

std::mutex registry_mutex;
EncoderCodec *registry_head = nullptr;

} // namespace

void Videod_Encoder_Register_Codec(EncoderCodec *codec)
{
    if (codec == nullptr)
        return;
    {
        std::lock_guard lock(registry_mutex);
        EncoderCodec **link = &registry_head;
        for (; *link != nullptr; link = &(*link)->next) {
            if (*link == codec)
                return;
        }
        codec->next = nullptr;
        *link = codec;
    }
    VLOG(0, "Register Codec %s\n", codec->name);
}

int Videod_Encoder_Register_Codecs(const VideoPlatform &platform)
{
    for (EncoderCodec *const *codec = platform.codecs; *codec != nullptr; ++codec)
        Videod_Encoder_Register_Codec(*codec);
    return 0;
}

EncoderCodec *Videod_Encoder_Find_Codec(const char *name)
{
    EncoderCodec *found = nullptr;
    if (name != nullptr) {
        std::lock_guard lock(registry_mutex);
        for (EncoderCodec *codec = registry_head; codec != nullptr; codec = codec->next) {
            if (strcasecmp(codec->name, name) == 0) {
                found = codec;
                break;
            }
        }
    }
    if (found == nullptr) {
        VLOG(kLogAlways, "Find Codec %s fail!\n", name ? name : "(null)");
        return nullptr;
    }
    VLOG(0, "Using Codec %s\n\n", found->name);
    return found;
}
