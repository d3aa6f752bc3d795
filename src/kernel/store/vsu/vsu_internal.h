// What the unit table's files share beyond its interface.
#pragma once
#include "store/vsu/vsu.h"

// Whether the type is one of the three a unit may have.
bool vsu_known_type(const qtx_uuid *type);
// Puts the unit into the table's array, in base order; the caller holds the lock or owns the table.
void vsu_insert(qtx_vsu_table *t, qtx_vsu *v);
// The unit's info directory under the table's, when the table has one: 0 or the error (nothing
// is left behind).
int vsu_info_node_create(qtx_vsu_table *t, qtx_vsu *v);
