#!/bin/sh
# Entry of the stand-in runtime image: the Workbench server is not part of this repository.
set -eu
echo "nuvra-ziro stand-in runtime: no Workbench server is bundled in this image" >&2
exit 78
