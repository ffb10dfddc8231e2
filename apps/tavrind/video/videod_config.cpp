// Minimal reading pass: the file must open and have a root; "Image.Count" and
// "ImageSource.Count" give the number of images and image sources.
#include "videod_config.h"

#include "cfg.h"
#include "videod.h"
#include "videod_log.h"

#include <cstdlib>

namespace {

int read_int(cfg_node *root, const char *key, int fallback)
{
    char value[16];
    if (cfg_get_param_value(cfg_find_param_node(root, key), value, sizeof value) != 0)
        return fallback;
    return std::atoi(value);
}

} // namespace

int Videod_Config_Parse(VideodConfig *config, const char *path)
{
    cfg_node *handle = cfg_init(path);
    if (handle == nullptr) {
        VLOG(kLogAlways, "cfg_init %s !!\n", path);
        return -1;
    }
    cfg_node *root = cfg_find_param_node(handle, "root");
    if (root == nullptr) {
        VLOG(kLogAlways, "#Error: unable to find root\n");
        cfg_deinit(handle);
        return -1;
    }
    config->image_count = read_int(root, "Image.Count", 1);
    config->image_source_count = read_int(root, "ImageSource.Count", 1);
    config->stream_client_limit = kDefaultStreamClientLimit;
    config->osd_enable = 1;
    cfg_deinit(handle);
    return 0;
}
