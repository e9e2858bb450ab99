// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

/* The cheapest process that loads GLib: what any run of the tool pays before
 * it reads a byte. */
#include <glib.h>

int main(void)
{
    return glib_check_version(2, 40, 0) != NULL;
}
