# SPDX-License-Identifier: Apache-2.0
# Read by cpack before it stages a package: the install rules of the probe's
# unit and configuration put them at their places in the system (under
# DESTDIR) instead of under the prefix.
set(ENV{TOLVANE_PACKAGE_STAGING} 1)
