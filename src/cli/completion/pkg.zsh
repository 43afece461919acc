#compdef {{NAME}}
# zsh completion for {{NAME}}
# Written by "{{NAME}} completion zsh"; the candidates come from "{{NAME}} {{REQ}}".

__{{FN}}_debug() {
    if [[ -n ${BASH_COMP_DEBUG_FILE-} ]]; then
        print -r -- "[zsh] $*" >>"$BASH_COMP_DEBUG_FILE"
    fi
}

_{{FN}}() {
    local -a args lines comps exts opts
    local prog out directive line word desc
    args=("${(@Q)words[2,CURRENT-1]}" "$PREFIX")
    prog=${words[1]}
    if [[ $prog != */* || ! -x $prog ]]; then
        prog={{NAME}}
    fi
    __{{FN}}_debug "request: $prog {{REQ}} ${args[*]}"
    out=$("$prog" {{REQ}} "${args[@]}" 2>/dev/null) || return 1
    lines=("${(@f)out}")
    directive=${lines[-1]}
    if [[ $directive != :<-> ]]; then
        __{{FN}}_debug "no directive line"
        return 1
    fi
    directive=${directive#:}
    lines=("${(@)lines[1,-2]}")
    __{{FN}}_debug "directive $directive, ${#lines} candidate(s)"

    (( directive & {{ERROR}} )) && return 1
    (( directive & {{NO_SPACE}} )) && opts+=(-S '')

    # File names for a flag's value after "=" are completed on their own
    # (inline: zsh restores PREFIX when a function returns).
    if (( directive & 24 )) && [[ $PREFIX == -*=* ]]; then
        compset -P '*='
    fi
    if (( directive & {{FILTER_FILE_EXT}} )); then
        for line in "${lines[@]}"; do
            word=${line%%$'\t'*}
            [[ -n $word ]] && exts+=("$word")
        done
        if (( ${#exts} == 1 )); then
            _files "${opts[@]}" -g "*.${exts[1]}"
        elif (( ${#exts} )); then
            # With "|" inside, the group cannot pass for glob qualifiers.
            _files "${opts[@]}" -g "*.(${(j:|:)exts})"
        else
            _files "${opts[@]}"
        fi
        return
    fi
    if (( directive & {{FILTER_DIRS}} )); then
        word=${lines[1]-}
        word=${word%%$'\t'*}
        if (( ${#lines} == 1 )) && [[ -n $word ]]; then
            # -W wants an absolute directory.
            _files "${opts[@]}" -W "${word:a}" -/
        else
            _files "${opts[@]}" -/
        fi
        return
    fi

    for line in "${lines[@]}"; do
        word=${line%%$'\t'*}
        [[ -z $word ]] && continue
        desc=
        [[ $line == *$'\t'* ]] && desc=${line#*$'\t'}
        word=${word//:/\\:}
        if [[ -n $desc ]]; then
            comps+=("$word:$desc")
        else
            comps+=("$word")
        fi
    done
    if (( ${#comps} )); then
        if (( directive & {{KEEP_ORDER}} )); then
            _describe -V -t {{FN}}-choices 'completions' comps "${opts[@]}" && return 0
        else
            _describe -t {{FN}}-choices 'completions' comps "${opts[@]}" && return 0
        fi
    fi
    (( directive & {{NO_FILE_COMP}} )) && return 1
    if [[ $PREFIX == -*=* ]]; then
        compset -P '*='
    fi
    _files "${opts[@]}"
}

if [[ ${funcstack[1]-} == _{{FN}} ]]; then
    # Autoloaded from $fpath: this file is the body of _{{FN}}.
    _{{FN}} "$@"
else
    compdef _{{FN}} {{NAME}}
fi
