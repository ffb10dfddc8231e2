#include "stream_registry.h"

#include "camera_log.h"

#include <cstring>

namespace {

StreamProtocol *protocols = nullptr;
StreamSource *sources = nullptr;

template <typename Record>
void append(Record *&head, Record *record)
{
    record->next = nullptr;
    Record **tail = &head;
    while (*tail != nullptr) {
        if (*tail == record)
            return; // already registered: a second append would make a cycle
        tail = &(*tail)->next;
    }
    *tail = record;
}

template <typename Record>
Record *find(Record *head, const char *name)
{
    if (name == nullptr)
        return nullptr;
    for (Record *r = head; r != nullptr; r = r->next) {
        if (std::strcmp(r->name, name) == 0)
            return r;
    }
    return nullptr;
}

} // namespace

void Protocol_Register(StreamProtocol *protocol) { append(protocols, protocol); }
void Source_Register(StreamSource *source) { append(sources, source); }
StreamProtocol *Protocol_Find(const char *name) { return find(protocols, name); }
StreamSource *Source_Find(const char *name) { return find(sources, name); }

void Protocol_Init_All(StreamInfo *info)
{
    for (StreamProtocol *p = protocols; p != nullptr; p = p->next) {
        if (p->Init == nullptr)
            continue;
        if (p->Init(info) == 0)
            VLOG(kLogAlways, "initial protocol %s success\n", p->name);
        else
            VLOG(kLogAlways, "initial protocol %s fail\n", p->name);
    }
}
