# Order statistics of numbers read one a line, for the bench scripts
# (sourced).
median() { sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
worst() { sort -g | tail -1; }
