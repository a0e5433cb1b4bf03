#!/bin/bash
source ./lib.sh
main() {
  local x=$(helper "$1")
  echo "$x"
}
main "$@"
