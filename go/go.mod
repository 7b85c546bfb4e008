module quillon

go 1.22
