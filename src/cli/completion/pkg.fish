# fish completion for {{NAME}}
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

    __{{FN}}_bit $directive {{ERROR}}; and return
    if __{{FN}}_bit $directive {{FILTER_FILE_EXT}}
        set -l exts
        for line in $out
            set -l e (string split -m1 \t -- $line)[1]
            test -n "$e"; and set -a exts $e
        end
        __{{FN}}_files $cur ext $exts
        return
    end
    if __{{FN}}_bit $directive {{FILTER_DIRS}}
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
        __{{FN}}_bit $directive {{NO_FILE_COMP}}; and return
        __{{FN}}_files $cur all
        return
    end
    # Registered with -k, so the order is ours: sorted unless asked not to.
    if not __{{FN}}_bit $directive {{KEEP_ORDER}}
        set matches (printf '%s\n' $matches | sort)
    end
    # fish adds a space after a lone choice; a second choice that only
    # extends it makes fish insert the common part alone.
    if __{{FN}}_bit $directive {{NO_SPACE}}; and test (count $matches) -eq 1
        set -l parts (string split -m1 \t -- $matches[1])
        set -a matches "$parts[1]."
    end
    printf '%s\n' $matches
end

complete -c {{NAME}} -e
complete -c {{NAME}} -k -f -a '(__{{FN}}_complete)'
