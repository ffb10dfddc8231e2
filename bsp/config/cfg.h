// The camera's configuration store: a tree of dotted keys ("Image.I0.Appearance.Resolution")
// read from a text file, one "Dotted.Key=value" per line. '#' starts a comment line and
// blank lines are skipped; a value runs to the end of its line and may hold blanks.
//
// Handle access (one handle per reading pass, never shared between threads):
//   cfg_node *h = cfg_init(path);                 // 0 on failure
//   cfg_node *root = cfg_find_param_node(h, "root");
//   cfg_node *n = cfg_find_param_node(root, "Image.Count"); // 0 when absent
//   cfg_get_param_value(n, buf, sizeof buf);      // 0 when copied
//   cfg_deinit(h);
//
// A node exists for every key, including one with an empty value, and for every dotted
// prefix that some key continues with a '.'. Nodes belong to their handle and die with it.
#pragma once

#include <cstddef>

struct cfg_node;

// Opens the store over the file at `path` (used as given). Lines that are not
// "key=value" are reported on standard error with file and line; the rest still loads.
// Returns 0 when the file cannot be read.
cfg_node *cfg_init(const char *path);

// With the handle and "root": the root node. Otherwise the node of `key` below `parent`
// (the key is relative to the parent's own key), or 0 when no such key or prefix exists.
cfg_node *cfg_find_param_node(cfg_node *parent, const char *key);

// Copies the node's value NUL-terminated into buf (cut to size - 1 bytes).
// Returns 0 on success; non-zero for a null node, a node without a value or size < 1,
// and then buf is left untouched.
int cfg_get_param_value(cfg_node *node, char *buf, int size);

// Releases a handle from cfg_init and all its nodes. Returns 0, or -1 for a null handle.
int cfg_deinit(cfg_node *handle);

// Live configuration: reads a full key from "/etc/device.conf" under the camera root,
// as loaded by the last param_reload() (the first call loads it).
// Returns 0 when copied, -1 when the key is absent (buf untouched).
int param_get(const char *key, char *buf, int size);

// Makes later param_get() calls see the current contents of the file. 0 or -1.
int param_reload();
