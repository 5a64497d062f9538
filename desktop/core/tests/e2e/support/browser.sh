#!/bin/sh
# The test desktop's web browser, named in $BROWSER: it opens no page but
# writes the address it was given, one a line, to the file named in
# $VESK_E2E_BROWSER_LOG, where the test reads it and finishes the sign-in
# at the service double as the user would on that page.
printf '%s\n' "$1" >> "$VESK_E2E_BROWSER_LOG"
