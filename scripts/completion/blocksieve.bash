# bash completion for blocksieve: its options (wherever they stand before "--"), the brotli
# quality, and the kind of file each path takes (*.img raw images and *.simg sparse ones, *.dat or
# *.br data files, *.list transfer lists). Loaded by bash-completion.

_blocksieve()
{
    local cur prev words cword split
    _init_completion -s || return

    if [[ $prev == --brotli ]] && $split; then
        COMPREPLY=($(compgen -W '{0..11}' -- "$cur"))
        return
    fi

    # The words before the current one: options until "--", which ends them; n becomes the current
    # word's position among the paths.
    local i word n=1 options=yes rebuild=""
    for ((i = 1; i < cword; i++)); do
        word=${words[i]}
        if [[ $options && $word == -- ]]; then
            options=""
        elif [[ $options && $word == -* ]]; then
            [[ $word == @(--help|-h|--version) ]] && return
            [[ $word == --rebuild ]] && rebuild=yes
        else
            ((n++))
        fi
    done
    if [[ $options && $cur == -* ]]; then
        COMPREPLY=($(compgen -W '--brotli --brotli= --rebuild -q --quiet --help -h --version' -- "$cur"))
        [[ ${COMPREPLY-} == *= ]] && compopt -o nospace
        return
    fi

    if [[ $rebuild ]]; then
        # --rebuild LIST_FILE DATA_FILE RAW_IMAGE
        case $n in
            1) _filedir list ;;
            2) _filedir '@(dat|br)' ;;
            3) _filedir img ;;
        esac
    else
        # [--brotli[=QUALITY]] [RAW_IMAGE [DATA_FILE [LIST_FILE]]], RAW_IMAGE raw or sparse
        case $n in
            1) _filedir '@(img|simg)' ;;
            2) _filedir '@(dat|br)' ;;
            3) _filedir list ;;
        esac
    fi
} &&
    complete -F _blocksieve blocksieve
