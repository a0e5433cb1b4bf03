package util

func (q *Queue) Len() int { return q.n }

type Queue struct{ n int }

func (p Point) X() int { return 0 }
