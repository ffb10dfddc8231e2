#include "media_sink_manager.h"

#include "mediad_config.h"

SinkTaskManager *media_sink_manager_create() { return new SinkTaskManager; }

void media_sink_manager_destroy(SinkTaskManager *manager) { delete manager; }

int media_sink_manager_count(SinkTaskManager *manager)
{
    if (!manager)
        return 0;
    std::lock_guard lock(manager->lock);
    return manager->task_count;
}

int media_sink_manager_running(SinkTaskManager *manager)
{
    if (!manager)
        return 0;
    std::lock_guard lock(manager->lock);
    return manager->running_count;
}

void media_sink_manager_run(SinkTaskManager *manager)
{
    if (!manager)
        return;
    std::lock_guard lock(manager->lock);
    if (manager->reload)
        media_server_load_device_info();
    manager->reload = 0;
    manager->dump = 0;
}
