# SPDX-FileCopyrightText: 2026 morvane maintainers
#
# SPDX-License-Identifier: MIT

"""The real-kernel power-cut test's machine side, one concern a module:

  base     what every part uses: the failure it raises, programs it runs,
           the console lines that show the machine at work, time spent
  dm       device mapper through libdevmapper, and mount(2)
  log      the dm-log-writes log: its entries, applying them, digests
  planner  which states of a log to replay, and a replay disk walking them
  judge    the device's file system mounted as /etc and /var/lib, a state
           mounted, fscked and booted, and the recorded run
  records  the serial protocol with the host: what a machine started again
           takes up
  ubi      the UBIFS row: simulated NAND and UBI's power-cut emulation

kernel_power_cut_vm.py puts them together for one row.
"""
