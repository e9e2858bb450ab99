# SPDX-FileCopyrightText: 2026 morvane maintainers
#
# SPDX-License-Identifier: MIT

# bash completion for morvane-preview, morvane-survey and morvane-once,
# installed once under each name, for bash-completion to load on demand.
#
# The words come from the tools themselves, so that they cannot drift from
# what the tools take: each option, and what it takes, from its --help
# ("--jsonl=FILE", "--key=name|path"); the words of --fail-on from
# --list-fail-on; morvane-once's commands and their arguments from its
# usage line.

# _morvane_options TOOL: "OPTION PLACEHOLDER" a line for each option of
# TOOL's --help, the placeholder empty for an option that takes nothing.
_morvane_options()
{
    local line re='^ +(-[A-Za-z0-9], )?(--[A-Za-z0-9-]+)(=([^ ]+))? '
    while IFS= read -r line; do
        [[ $line =~ $re ]] || continue
        [[ -z ${BASH_REMATCH[1]} ]] || printf '%s %s\n' "${BASH_REMATCH[1]%, }" "${BASH_REMATCH[4]}"
        printf '%s %s\n' "${BASH_REMATCH[2]}" "${BASH_REMATCH[4]}"
    done < <(LC_ALL=C "$1" --help 2> /dev/null)
}

# morvane-preview and morvane-survey: options, their values, then files.
_morvane_tool()
{
    local cur prev words cword split
    _init_completion -s || return

    local tool=${words[0]} option takes line known=
    while read -r option takes; do
        if [[ $option == "$prev" ]]; then
            known=yes
            break
        fi
    done < <(_morvane_options "$tool")

    if [[ $known && $takes ]]; then
        case $takes in
        LIST)
            # A comma-separated list: the words before the last stay.
            local head=
            [[ $cur != *,* ]] || head=${cur%,*},
            COMPREPLY=($(compgen -P "$head" -W "$(LC_ALL=C "$tool" --list-fail-on 2> /dev/null)" -- "${cur##*,}"))
            ;;
        *'|'*) COMPREPLY=($(compgen -W "${takes//|/ }" -- "$cur")) ;;
        FILE | *.*) _filedir ;;
        esac
        # A number or K/N: nothing to offer.
        return
    fi
    $split && return

    if [[ $cur == -* ]]; then
        local offered=()
        while read -r option takes; do
            offered+=("$option${takes:+=}")
        done < <(_morvane_options "$tool")
        COMPREPLY=($(compgen -W "${offered[*]}" -- "$cur"))
        [[ ${COMPREPLY-} != *= ]] || compopt -o nospace
        return
    fi
    _filedir
}
complete -F _morvane_tool morvane-preview morvane-survey

# morvane-once: a command, then what its usage line says it takes.
_morvane_once()
{
    local cur prev words cword
    _init_completion || return

    # "check PRIOR_FILE | finish | restore | report PREVIEW PRIOR_ROOT"
    local usage alternative verbs=() takes=()
    usage=$(LC_ALL=C "${words[0]}" --help 2> /dev/null | sed -n '1s/^Usage: [^ ]* //p')
    local IFS='|'
    for alternative in $usage; do
        IFS=' ' read -ra takes <<< "$alternative"
        verbs+=("${takes[0]}")
        [[ ${takes[0]} != "${words[1]}" ]] || break
        takes=()
    done
    IFS=$' \t\n'

    if ((cword == 1)); then
        COMPREPLY=($(compgen -W "${verbs[*]} --help" -- "$cur"))
        return
    fi
    case ${takes[cword - 1]-} in
    '') ;;
    PREVIEW) [[ $cur == */* ]] && _filedir || COMPREPLY=($(compgen -c -- "$cur")) ;;
    *ROOT | *DIR) _filedir -d ;;
    *) _filedir ;;
    esac
}
complete -F _morvane_once morvane-once
