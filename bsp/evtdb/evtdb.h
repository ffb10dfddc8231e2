// Stand-in for the camera's event database library: the recording daemon asks it to drop
// old entries of a full storage that may be overwritten. The stand-in records each request
// as a line "cleanup <storage id> <KiB>" in "/var/log/evtdb.log" under the camera root.
#pragma once

extern "C" {

// Asks the database to free `kib` KiB of the storage `storage_id`. 0, or -1 when the
// request could not be recorded.
int evtdb_client_cleanup(int storage_id, unsigned kib);
}
