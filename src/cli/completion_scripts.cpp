// The completion scripts of the four shells. Each one runs the request
// command with the words typed so far (the last one partial), reads the
// candidate lines and the final ":N" line and applies the directive bits:
// 1 error, 2 no space, 4 no file names, 8 the candidates are file-name
// extensions, 16 directories only (a single candidate names the directory
// to look in), 32 keep the candidates' order.
#include <string_view>

#include "cli/completion.h"

namespace cli {

namespace {

// The top-level name as a shell function-name part.
std::string identifier(const std::string& name) {
  std::string id;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    id += ok ? c : '_';
  }
  return id;
}

// Fills {{NAME}} (the top-level name), {{FN}} (the same as an identifier)
// and {{REQ}} (the request command the script calls).
std::string fill(std::string_view tmpl, const std::string& name, bool includeDesc) {
  const std::string fn = identifier(name);
  const std::string req = includeDesc ? kCompleteRequestCmd : kCompleteRequestNoDescCmd;
  std::string out;
  out.reserve(tmpl.size() + 256);
  size_t i = 0;
  while (i < tmpl.size()) {
    if (tmpl.compare(i, 8, "{{NAME}}") == 0) {
      out += name;
      i += 8;
    } else if (tmpl.compare(i, 6, "{{FN}}") == 0) {
      out += fn;
      i += 6;
    } else if (tmpl.compare(i, 7, "{{REQ}}") == 0) {
      out += req;
      i += 7;
    } else {
      out += tmpl[i++];
    }
  }
  return out;
}

constexpr std::string_view kBash = R"SCRIPT(# bash completion for {{NAME}}                              -*- shell-script -*-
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

    if ((directive & 1)); then
        __{{FN}}_compopt +o default
        return
    fi
    if ((directive & 2)); then
        __{{FN}}_compopt -o nospace
    fi
    if ((directive & 32)); then
        __{{FN}}_compopt -o nosort
    fi

    local line word
    if ((directive & 8)); then
        local -a exts=()
        for line in "${lines[@]}"; do
            word=${line%%$'\t'*}
            [[ -n $word ]] && exts+=("$word")
        done
        __{{FN}}_files "$bcur" ext "${exts[@]}"
        return
    fi
    if ((directive & 16)); then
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
        if ((directive & 4)); then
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
)SCRIPT";

constexpr std::string_view kZsh = R"SCRIPT(#compdef {{NAME}}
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

    (( directive & 1 )) && return 1
    (( directive & 2 )) && opts+=(-S '')

    # File names for a flag's value after "=" are completed on their own
    # (inline: zsh restores PREFIX when a function returns).
    if (( directive & 24 )) && [[ $PREFIX == -*=* ]]; then
        compset -P '*='
    fi
    if (( directive & 8 )); then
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
    if (( directive & 16 )); then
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
        if (( directive & 32 )); then
            _describe -V -t {{FN}}-choices 'completions' comps "${opts[@]}" && return 0
        else
            _describe -t {{FN}}-choices 'completions' comps "${opts[@]}" && return 0
        fi
    fi
    (( directive & 4 )) && return 1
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
)SCRIPT";

constexpr std::string_view kFish = R"SCRIPT(# fish completion for {{NAME}}
# Written by "{{NAME}} completion fish"; the candidates come from "{{NAME}} {{REQ}}".

function __{{FN}}_debug
    if test -n "$BASH_COMP_DEBUG_FILE"
        echo "[fish] $argv" >>$BASH_COMP_DEBUG_FILE
    end
end

# Bit $argv[2] of directive $argv[1].
function __{{FN}}_bit
    test (math "bitand($argv[1], $argv[2])") -ne 0
end

# File names for $argv[1]; $argv[2]: "dirs", "ext" (then the extensions) or "all".
function __{{FN}}_files
    set -l cur $argv[1]
    set -l kind $argv[2]
    set -l exts $argv[3..-1]
    # A flag's value after "=": complete the value, keep the flag.
    set -l pre ''
    if string match -q -- '-*=*' $cur
        set pre (string replace -r -- '=.*' '=' $cur)
        set cur (string replace -r -- '^[^=]*=' '' $cur)
    end
    set -l paths
    if test $kind = dirs
        set paths (__fish_complete_directories $cur '')
    else
        set paths (__fish_complete_path $cur)
    end
    for p in $paths
        set -l name (string split -m1 \t -- $p)[1]
        if test $kind = ext; and not string match -q -- '*/' $name
            set -l keep 0
            for e in $exts
                string match -q -- "*.$e" $name; and set keep 1
            end
            test $keep = 1; or continue
        end
        printf '%s%s\n' $pre $p
    end
end

function __{{FN}}_complete
    set -l words (commandline -opc)
    set -l cur (commandline -ct)
    set -l prog $words[1]
    if not string match -q -- '*/*' $prog; or not test -x $prog
        set prog {{NAME}}
    end
    set -e words[1]
    __{{FN}}_debug "request: $prog {{REQ}} $words '$cur'"
    set -l out ($prog {{REQ}} $words "$cur" 2>/dev/null)
    or return
    set -l directive $out[-1]
    if not string match -qr -- '^:[0-9]+$' $directive
        __{{FN}}_debug "no directive line"
        return
    end
    set directive (string sub -s 2 -- $directive)
    set -e out[-1]
    __{{FN}}_debug "directive $directive, "(count $out)" candidate(s)"

    __{{FN}}_bit $directive 1; and return
    if __{{FN}}_bit $directive 8
        set -l exts
        for line in $out
            set -l e (string split -m1 \t -- $line)[1]
            test -n "$e"; and set -a exts $e
        end
        __{{FN}}_files $cur ext $exts
        return
    end
    if __{{FN}}_bit $directive 16
        set -l dir (string split -m1 \t -- "$out[1]")[1]
        if test (count $out) -eq 1; and test -n "$dir"
            for p in (__fish_complete_directories $dir/$cur '')
                string replace -- $dir/ '' $p
            end
        else
            __{{FN}}_files $cur dirs
        end
        return
    end

    set -l matches
    for line in $out
        set -l word (string split -m1 \t -- $line)[1]
        test -n "$word"; or continue
        string match -q -- "$cur*" $word; or continue
        set -a matches $line
    end
    if test (count $matches) -eq 0
        __{{FN}}_bit $directive 4; and return
        __{{FN}}_files $cur all
        return
    end
    # Registered with -k, so the order is ours: sorted unless asked not to.
    if not __{{FN}}_bit $directive 32
        set matches (printf '%s\n' $matches | sort)
    end
    # fish adds a space after a lone choice; a second choice that only
    # extends it makes fish insert the common part alone.
    if __{{FN}}_bit $directive 2; and test (count $matches) -eq 1
        set -l parts (string split -m1 \t -- $matches[1])
        set -a matches "$parts[1]."
    end
    printf '%s\n' $matches
end

complete -c {{NAME}} -e
complete -c {{NAME}} -k -f -a '(__{{FN}}_complete)'
)SCRIPT";

constexpr std::string_view kPowershell = R"SCRIPT(# powershell completion for {{NAME}}
# Written by "{{NAME}} completion powershell"; the candidates come from "{{NAME}} {{REQ}}".

function __{{FN}}_debug {
    if ($env:BASH_COMP_DEBUG_FILE) {
        "[powershell] $args" | Out-File -Append -Encoding utf8 -FilePath "$env:BASH_COMP_DEBUG_FILE"
    }
}

# Quotes a choice that the shell would otherwise split or expand.
function __{{FN}}_quote([string]$text) {
    if ($text -match '[\s''"`$(){}\[\];,|&@#<>]') {
        return "'" + ($text -replace "'", "''") + "'"
    }
    return $text
}

Register-ArgumentCompleter -CommandName '{{NAME}}' -Native -ScriptBlock {
    param($wordToComplete, $commandAst, $cursorPosition)

    # The command line up to the cursor; a blank before the cursor starts an
    # empty partial word.
    $line = $commandAst.Extent.ToString()
    $upto = $cursorPosition - $commandAst.Extent.StartOffset
    if ($upto -lt $line.Length) { $line = $line.Substring(0, [Math]::Max($upto, 0)) }
    $words = @($line -split '\s+')
    $program = $words[0]
    if (-not ($program -match '[\\/]' -and (Test-Path -PathType Leaf $program))) { $program = '{{NAME}}' }
    $rest = @()
    if ($words.Count -gt 1) { $rest = @($words[1..($words.Count - 1)]) }
    if ($rest.Count -eq 0) { $rest = @('') }
    $partial = $rest[-1]
    # Before 7.3 an empty argument does not reach a native program.
    $v = $PSVersionTable.PSVersion
    $legacy = $v.Major -lt 7 -or ($v.Major -eq 7 -and $v.Minor -lt 3) -or $PSNativeCommandArgumentPassing -eq 'Legacy'
    if ($partial -eq '' -and $legacy) {
        $rest[-1] = '""'
    }
    __{{FN}}_debug "request: $program {{REQ}} $rest"
    $out = @(& $program {{REQ}} @rest 2>$null)
    if ($LASTEXITCODE -ne 0 -or $out.Count -eq 0 -or $out[-1] -notmatch '^:(\d+)$') {
        __{{FN}}_debug "request failed"
        return ''
    }
    $directive = [int]$Matches[1]
    $lines = @()
    if ($out.Count -gt 1) { $lines = @($out[0..($out.Count - 2)]) }
    __{{FN}}_debug "directive $directive, $($lines.Count) candidate(s)"

    # A flag's value after "=": complete the value, keep the flag.
    $prefix = ''
    $value = $partial
    if ($partial -match '^(-[^=]*=)(.*)$') {
        $prefix = $Matches[1]
        $value = $Matches[2]
    }
    # Names found are offered under the folder typed so far.
    $typedDir = ''
    if ($value -match '^(.*[\\/])') { $typedDir = $Matches[1] }

    if ($directive -band 1) { return '' }
    $space = if ($directive -band 2) { '' } else { ' ' }
    if ($directive -band 8) {
        $exts = @($lines | ForEach-Object { ($_ -split "`t", 2)[0] } | Where-Object { $_ })
        Get-ChildItem -Path "$value*" -ErrorAction SilentlyContinue |
            Where-Object { $_.PSIsContainer -or $exts -contains $_.Extension.TrimStart('.') } |
            ForEach-Object {
                $text = __{{FN}}_quote ($prefix + $typedDir + $_.Name)
                [System.Management.Automation.CompletionResult]::new($text, $_.Name, 'ProviderItem', $_.FullName)
            }
        return
    }
    if ($directive -band 16) {
        $base = '.'
        if ($lines.Count -eq 1 -and ($lines[0] -split "`t", 2)[0]) { $base = ($lines[0] -split "`t", 2)[0] }
        Get-ChildItem -Directory -Path (Join-Path $base "$value*") -ErrorAction SilentlyContinue |
            ForEach-Object {
                $text = __{{FN}}_quote ($prefix + $typedDir + $_.Name)
                [System.Management.Automation.CompletionResult]::new($text, $_.Name, 'ProviderContainer', $_.FullName)
            }
        return
    }

    $choices = @()
    foreach ($l in $lines) {
        $parts = $l -split "`t", 2
        $name = $parts[0]
        if (-not $name -or -not $name.StartsWith($partial, [System.StringComparison]::Ordinal)) { continue }
        $desc = if ($parts.Count -gt 1 -and $parts[1]) { $parts[1] } else { ' ' }
        $choices += [pscustomobject]@{ Name = $name; Description = $desc }
    }
    if ($choices.Count -eq 0) {
        if ($directive -band 4) { return '' }
        # Nothing returned: the shell offers file names itself.
        return
    }
    if (-not ($directive -band 32)) { $choices = @($choices | Sort-Object -Property Name) }
    foreach ($c in $choices) {
        $text = (__{{FN}}_quote $c.Name) + $space
        [System.Management.Automation.CompletionResult]::new($text, $c.Name, 'ParameterValue', $c.Description)
    }
}
)SCRIPT";

}  // namespace

std::string bashScript(const std::string& name, bool includeDesc) { return fill(kBash, name, includeDesc); }
std::string zshScript(const std::string& name, bool includeDesc) { return fill(kZsh, name, includeDesc); }
std::string fishScript(const std::string& name, bool includeDesc) { return fill(kFish, name, includeDesc); }
std::string powershellScript(const std::string& name, bool includeDesc) {
  return fill(kPowershell, name, includeDesc);
}

}  // namespace cli
