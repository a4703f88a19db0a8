# bash completion for ostlink                                  -*- shell-script -*-
# Copyright The ostlink authors
# SPDX-License-Identifier: Apache-2.0
# Subcommands, their options, and file names where a value is a path.
# exchange and the test-only options are left out, as in --help.

_ostlink_options() {
  case $1 in
    "") echo "--help --version" ;;
    serve) echo "--advertise-host --public-ip --ssh-port --ssh-user --ssh-fingerprint --ttl --authorized-keys --valid-for --from --restrict --print-code --no-ssh-check --user --help" ;;
    request) echo "--code --code-file --public-key --device-name --help" ;;
    inspect) echo "--help" ;;
    list) echo "--authorized-keys --json --ssh-port --sshd-config --user --no-ssh-check --no-log --log-source --log-timeout --help" ;;
    remove) echo "--expired --unused-for --yes --all --force --authorized-keys --ssh-port --sshd-config --user --no-ssh-check --log-source --log-timeout --help" ;;
    exchange) echo "--socket --help" ;;
  esac
}

# The selectors remove takes: the fingerprints and recorded device names that
# `list --json` prints (a name holding a quote or backslash is left out).
_ostlink_selectors() {
  "$1" list --json --no-log "${@:2}" 2>/dev/null |
    sed -n -e 's/^ *"device": "\([^"\\]*\)",\{0,1\}$/\1/p' \
      -e 's/^ *"fingerprint": "\([^"\\]*\)",\{0,1\}$/\1/p'
}

_ostlink() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
  # "--opt=value" reaches us as three words: "--opt", "=" and "value".
  if [[ $cur == = ]]; then
    cur=""
  elif [[ $prev == = ]]; then
    prev=${COMP_WORDS[COMP_CWORD-2]}
  fi

  local command="" i
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      serve | request | inspect | list | remove | exchange | help)
        command=${COMP_WORDS[i]}
        break
        ;;
      -*) ;;
      *) break ;;
    esac
  done

  case $prev in
    --authorized-keys | --public-key | --socket | --code-output | --code-file | --sshd-config | --log-source)
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      return
      ;;
    --ssh-user | --user)
      mapfile -t COMPREPLY < <(compgen -u -- "$cur")
      return
      ;;
    --advertise-host)
      mapfile -t COMPREPLY < <(compgen -A hostname -- "$cur")
      return
      ;;
    --ssh-port | --ssh-fingerprint | --ttl | --code | --device-name | --log-timeout | --unused-for | --valid-for | --from)
      COMPREPLY=()
      return
      ;;
  esac

  if [[ -z $command && $cur != -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "serve request inspect list remove help" -- "$cur")
    return
  fi
  if [[ $command == help ]]; then
    mapfile -t COMPREPLY < <(compgen -W "serve request inspect list remove" -- "$cur")
    return
  fi
  if [[ $command == remove && $cur != -* ]]; then
    local ak=() selector
    for ((i = 1; i < COMP_CWORD - 1; i++)); do
      [[ ${COMP_WORDS[i]} == --authorized-keys ]] && ak=(--authorized-keys "${COMP_WORDS[i + 1]}")
    done
    COMPREPLY=()
    while IFS= read -r selector; do
      [[ $selector == "$cur"* ]] && COMPREPLY+=("$(printf '%q' "$selector")")
    done < <(_ostlink_selectors "${COMP_WORDS[0]}" "${ak[@]}")
    return
  fi
  if [[ $cur == -* ]]; then
    # Each option may be given once; the ones already on the line are not
    # offered again.
    local offered="" option word
    for option in $(_ostlink_options "$command"); do
      for word in "${COMP_WORDS[@]:1:COMP_CWORD-1}"; do
        [[ $word == "$option" ]] && continue 2
      done
      offered+=" $option"
    done
    mapfile -t COMPREPLY < <(compgen -W "$offered" -- "$cur")
  fi
}

complete -F _ostlink ostlink
