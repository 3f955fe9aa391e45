# bash completion for blocksieve: its options, the brotli quality, and the kind of file each
# argument takes (*.img raw images, *.dat or *.br data files, *.list transfer lists).
# Loaded by bash-completion.

_blocksieve()
{
    local cur prev words cword split
    _init_completion -s || return

    if [[ $prev == --brotli ]] && $split; then
        COMPREPLY=($(compgen -W '{0..11}' -- "$cur"))
        return
    fi
    if ((cword == 1)) && [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '--brotli --brotli= --rebuild --help --version' -- "$cur"))
        [[ ${COMPREPLY-} == *= ]] && compopt -o nospace
        return
    fi

    # n: the current word's position among the file arguments.
    local first=${words[1]} n=$cword
    [[ $first == @(--help|--version) ]] && return
    [[ $first == --brotli* || $first == --rebuild ]] && ((n--))
    if [[ $first == --rebuild ]]; then
        # --rebuild LIST_FILE DATA_FILE RAW_IMAGE
        case $n in
            1) _filedir list ;;
            2) _filedir '@(dat|br)' ;;
            3) _filedir img ;;
        esac
    else
        # [--brotli[=QUALITY]] [RAW_IMAGE [DATA_FILE [LIST_FILE]]]
        case $n in
            1) _filedir img ;;
            2) _filedir '@(dat|br)' ;;
            3) _filedir list ;;
        esac
    fi
} &&
    complete -F _blocksieve blocksieve
