# bash completion for {{NAME}}                              -*- shell-script -*-
# Written by "{{NAME}} completion bash"; the candidates come from "{{NAME}} {{REQ}}".

__{{FN}}_debug() {
    if [[ -n ${BASH_COMP_DEBUG_FILE-} ]]; then
        printf '%s\n' "[bash] $*" >>"$BASH_COMP_DEBUG_FILE"
    fi
}

__{{FN}}_compopt() {
    # Missing before bash 4; outside a completion it only complains.
    if [[ $(type -t compopt) == builtin ]]; then
        compopt "$@" 2>/dev/null
    fi
    return 0
}

# Without bash-completion: the words up to the cursor, joining again the
# pieces that bash split at "=" or ":" with no blank between them.
__{{FN}}_line_words() {
    local rest=${COMP_LINE:0:COMP_POINT} lead part i
    __{{FN}}_words=()
    for ((i = 0; i <= COMP_CWORD; i++)); do
        lead=${rest%%[![:space:]]*}
        rest=${rest#"$lead"}
        if ((i == COMP_CWORD)); then
            part=$rest
        else
            part=${COMP_WORDS[i]-}
            rest=${rest#"$part"}
        fi
        if ((i > 0)) && [[ -z $lead ]]; then
            __{{FN}}_words[${#__{{FN}}_words[@]}-1]+=$part
        else
            __{{FN}}_words+=("$part")
        fi
    done
}

# File names for $1 (what readline replaces); $2: "dirs" for directories
# only, "ext" for files with one of the extensions that follow.
__{{FN}}_files() {
    local bcur=$1 kind=$2 f e
    shift 2
    __{{FN}}_compopt -o filenames
    if [[ $kind == dirs ]]; then
        mapfile -t COMPREPLY < <(compgen -d -- "$bcur")
        return
    fi
    if [[ $kind == ext ]]; then
        while IFS= read -r f; do
            if [[ -d $f ]]; then
                COMPREPLY+=("$f")
                continue
            fi
            for e in "$@"; do
                if [[ $f == *."$e" ]]; then
                    COMPREPLY+=("$f")
                    break
                fi
            done
        done < <(compgen -f -- "$bcur")
        return
    fi
    if declare -F _filedir >/dev/null; then
        local cur=$bcur
        _filedir
    else
        mapfile -t COMPREPLY < <(compgen -f -- "$bcur")
    fi
}

__{{FN}}_complete() {
    # shellcheck disable=SC2034  # _init_completion sets them all in our scope
    local cur prev words cword split
    COMPREPLY=()
    if declare -F _init_completion >/dev/null; then
        _init_completion -n =: || return
        words=("${words[@]:0:cword}" "$cur")
    else
        local -a __{{FN}}_words
        __{{FN}}_line_words
        words=("${__{{FN}}_words[@]}")
        cur=${words[${#words[@]}-1]}
    fi

    # Readline replaces only the text after the last word-break character.
    local breaks=${COMP_WORDBREAKS-}
    breaks=${breaks//[[:space:]]/}
    local bcur=$cur
    if [[ -n $breaks ]]; then
        bcur=${cur##*["$breaks"]}
    fi
    local pre=${cur%"$bcur"}

    local prog=${words[0]}
    if [[ $prog != */* || ! -x $prog ]]; then
        prog={{NAME}}
    fi
    __{{FN}}_debug "request: $prog {{REQ}} ${words[*]:1}"
    local out
    if ! out=$("$prog" {{REQ}} "${words[@]:1}" 2>/dev/null); then
        __{{FN}}_debug "request failed"
        __{{FN}}_compopt +o default
        return
    fi
    local directive=${out##*$'\n'}
    local -a lines=()
    if [[ $out == *$'\n'* ]]; then
        mapfile -t lines <<<"${out%$'\n'*}"
    fi
    if [[ ! $directive =~ ^:[0-9]+$ ]]; then
        __{{FN}}_debug "no directive line"
        __{{FN}}_compopt +o default
        return
    fi
    directive=${directive#:}
    __{{FN}}_debug "directive $directive, ${#lines[@]} candidate(s)"

    if ((directive & {{ERROR}})); then
        __{{FN}}_compopt +o default
        return
    fi
    if ((directive & {{NO_SPACE}})); then
        __{{FN}}_compopt -o nospace
    fi
    if ((directive & {{KEEP_ORDER}})); then
        __{{FN}}_compopt -o nosort
    fi

    local line word
    if ((directive & {{FILTER_FILE_EXT}})); then
        local -a exts=()
        for line in "${lines[@]}"; do
            word=${line%%$'\t'*}
            [[ -n $word ]] && exts+=("$word")
        done
        __{{FN}}_files "$bcur" ext "${exts[@]}"
        return
    fi
    if ((directive & {{FILTER_DIRS}})); then
        word=${lines[0]-}
        word=${word%%$'\t'*}
        if ((${#lines[@]} == 1)) && [[ -n $word ]]; then
            __{{FN}}_compopt -o filenames
            mapfile -t COMPREPLY < <(cd -- "$word" 2>/dev/null && compgen -d -- "$bcur")
        else
            __{{FN}}_files "$bcur" dirs
        fi
        return
    fi

    local -a matches=() descs=()
    local desc width=0
    for line in "${lines[@]}"; do
        word=${line%%$'\t'*}
        [[ -z $word || $word != "$cur"* ]] && continue
        desc=
        [[ $line == *$'\t'* ]] && desc=${line#*$'\t'}
        matches+=("$word")
        descs+=("$desc")
        ((${#word} > width)) && width=${#word}
    done
    if ((${#matches[@]} == 0)); then
        if ((directive & {{NO_FILE_COMP}})); then
            __{{FN}}_compopt +o default
        else
            __{{FN}}_files "$bcur" all
        fi
        return
    fi

    # Descriptions only while bash lists the choices: a single choice, or
    # one being inserted, must be the word alone.
    local i shown cols=${COLUMNS:-80}
    for i in "${!matches[@]}"; do
        word=${matches[i]}
        if ((${#matches[@]} > 1)) && [[ -n ${descs[i]} ]] &&
            [[ ${COMP_TYPE-} == 63 || ${COMP_TYPE-} == 33 || ${COMP_TYPE-} == 64 ]]; then
            printf -v shown '%-*s  (%s)' "$width" "$word" "${descs[i]}"
            if ((${#shown} > cols - 1)); then
                shown="${shown:0:cols-5}...)"
            fi
            COMPREPLY+=("$shown")
        else
            COMPREPLY+=("${word#"$pre"}")
        fi
    done
}

complete -o default -F __{{FN}}_complete {{NAME}}
