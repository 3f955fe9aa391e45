# bash completion for fwverify: its options, anywhere, and what each value is (key and signature
# files, the out directory, the file --item writes); the image comes on standard input, which
# bash-completion completes after "<" itself. Loaded by bash-completion.

_fwverify()
{
    local cur prev words cword split
    _init_completion -s || return

    # The words before the current one: option, the last option seen that takes values, and left,
    # how many of its values are still to come, the current word included when it is one.
    local i word option="" left=0
    for ((i = 1; i < cword; i++)); do
        word=${words[i]}
        if ((left > 0)); then
            ((left--))
            continue
        fi
        case $word in
            --key | --sig | --compatible | --min-version | --threshold | --out-dir) option=$word left=1 ;;
            --item) option=$word left=3 ;; # MAIN SUB OUT
            --help | --version) return ;;
        esac
    done
    if ((left > 0)); then
        case $option in
            --key | --sig) _filedir ;;
            --out-dir) _filedir -d ;;
            --item) ((left == 1)) && _filedir ;; # OUT; the types are the image's
        esac
        return
    fi
    COMPREPLY=($(compgen -W '--key --sig --compatible --min-version --threshold --out-dir --item -q --quiet
        --help --version' -- "$cur"))
} &&
    complete -F _fwverify fwverify
