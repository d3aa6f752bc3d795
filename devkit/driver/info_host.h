// The info tree as files of the host: while the glue is on, every node of the tree is also an
// entry under the host's proc/ (directories as directories, every other node as a file whose
// reads and writes go through the node's own handlers). The tree calls the glue as it grows and
// shrinks; the node's host word holds its entry.
#pragma once
#include "devkit/info.h"

// On from before the root is made until after it is removed. While off the glue touches nothing,
// and the host word of each node stays whatever its owner sets.
QTX_API void qtx_info_host_enable(void);
QTX_API void qtx_info_host_disable(void);

// A node was linked into the tree (the tree's mutex is held). A node the host cannot show (a name
// it does not take, no memory) is reachable by key request only, and so is everything below it.
QTX_API void qtx_info_host_add(kqtx_info_node *node);
// The node and everything below it are about to be freed; called without the tree's mutex, so
// that a reading of the node's file that waits for the mutex can finish. On return no callback of
// those files runs any more.
QTX_API void qtx_info_host_remove(kqtx_info_node *node);

// What the glue needs of the tree: its mutex, and the rendering of a text or sequence node
// (with the mutex held).
QTX_API void qtx_info_tree_lock(void);
QTX_API void qtx_info_tree_unlock(void);
QTX_API int qtx_info_render(kqtx_info_node *node, kqtx_info_data *h);
