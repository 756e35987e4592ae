# SPDX-License-Identifier: Apache-2.0
# The alert rules the README gives are those of tolvane-alerts.yml, which
# promtool and the end-to-end test run: the README's yaml block that begins
# with "groups:" is the file from its "groups:" line on.
file(READ ${README} readme)
file(READ ${RULES} rules)
string(FIND "${readme}" "```yaml\ngroups:" start)
if(start EQUAL -1)
  message(FATAL_ERROR "the README has no alert rules")
endif()
math(EXPR start "${start} + 8")
string(SUBSTRING "${readme}" ${start} -1 rest)
string(FIND "${rest}" "```" end)
string(SUBSTRING "${rest}" 0 ${end} block)
string(FIND "${rules}" "groups:" from)
string(SUBSTRING "${rules}" ${from} -1 body)
if(NOT block STREQUAL body)
  message(FATAL_ERROR "the README's alert rules differ from ${RULES}:\n${block}\n---\n${body}")
endif()
